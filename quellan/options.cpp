#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "quellan.h"

ServerOptions serverOptions{};
std::vector<ircClient> connections(kDefaultClients + 1);
std::vector<chatRoom> rooms(kDefaultClients + 1);

namespace {

constexpr std::string_view kWelcomeOption = "--welcome";
constexpr std::string_view kMaxClientsOption = "--max-clients";
// Descriptors beside the clients': standard streams, listener, daemon link, a reconnection
// attempt and the short connections that carry FORWARD lines to neighbours.
constexpr rlim_t kSpareDescriptors = 16;

int memberSlots = kRoomMembers;

bool readClientCount(std::string_view text, int& clients, std::string& error) {
  int value = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || problem != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > kMostClients) {
    error = "--max-clients takes a number of clients from 1 to " + std::to_string(kMostClients) +
            ", not \"" + std::string(text) + "\"";
    return false;
  }
  clients = value;
  return true;
}

// A thousand clients need more descriptors than the usual soft limit of 1024; the hard limit
// is what the kernel allows this process to raise it to.
void allowDescriptorsFor(int clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(clients) + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) perror("descriptor limit not raised");
  }
}

}  // namespace

bool takeServerOptions(int& argc, char** argv, std::string& error) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == kWelcomeOption) {
      serverOptions.welcome = true;
    } else if (arg == kMaxClientsOption) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        error = "--max-clients needs a number of clients";
        return false;
      }
      if (!readClientCount(argv[++i], serverOptions.maxClients, error)) return false;
    } else if (arg.starts_with(kMaxClientsOption) && arg.size() > kMaxClientsOption.size() &&
               arg[kMaxClientsOption.size()] == '=') {
      if (!readClientCount(arg.substr(kMaxClientsOption.size() + 1), serverOptions.maxClients,
                           error)) {
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  for (int i = kept; i < argc; ++i) argv[i] = nullptr;
  argc = kept;
  return true;
}

void sizeTables(int clients) {
  clients = std::clamp(clients, 1, kMostClients);
  connections.assign(static_cast<std::size_t>(clients) + 1, ircClient{});
  rooms.assign(static_cast<std::size_t>(clients) + 1, chatRoom{});
  // Every member of a room is a registered client, so a room never needs more slots than there
  // are clients; the ten of the smallest server stay as they are.
  memberSlots = std::max(kRoomMembers, clients);
  allowDescriptorsFor(clients);
}

int connectionCount() {
  return static_cast<int>(connections.size());
}

int roomSlotCount() {
  return static_cast<int>(rooms.size());
}

int roomMemberSlots() {
  return memberSlots;
}

bool addRoomMember(chatRoom& room, std::string_view nick) {
  if (room.numUsers < 0 || room.numUsers >= memberSlots) return false;
  const auto at = static_cast<std::size_t>(room.numUsers);
  if (room.users.size() <= at) room.users.resize(at + 1);
  setField(room.users[at], nick);
  ++room.numUsers;
  return true;
}
