#!/usr/bin/python3
"""A bot written the usual way with Debian's python3-irc: it joins its channel in on_welcome,
then says its line to the channel once a second until the expected answer comes.

Usage: python_irc_client.py HOST PORT NICK CHANNEL SAY EXPECT_FROM EXPECT_TEXT SECONDS
Exit status 0 when EXPECT_FROM said EXPECT_TEXT in the channel within SECONDS, 1 otherwise.
"""

import sys
import time

import irc.client


def main():
    host, port, nick, channel, say, expect_from, expect_text, seconds = sys.argv[1:9]
    deadline = time.monotonic() + float(seconds)
    state = {"welcomed": False, "joined": False, "answered": False}

    # Debian 12's python3-irc (8.5) calls the reactor IRC; later versions call it Reactor.
    reactor = getattr(irc.client, "Reactor", None) or irc.client.IRC
    reactor = reactor()

    def on_welcome(connection, event):
        state["welcomed"] = True
        print("welcome:", event.arguments[0] if event.arguments else "", flush=True)
        connection.join(channel)

    def on_join(connection, event):
        if irc.client.NickMask(event.source).nick == nick:
            state["joined"] = True
            print("joined", event.target, "as", event.source, flush=True)

    def on_pubmsg(connection, event):
        text = event.arguments[0] if event.arguments else ""
        print("pubmsg from %s: %s" % (irc.client.NickMask(event.source).nick, text), flush=True)
        if irc.client.NickMask(event.source).nick == expect_from and expect_text in text:
            state["answered"] = True

    def on_disconnect(connection, event):
        print("disconnected", flush=True)

    try:
        connection = reactor.server().connect(host, int(port), nick)
    except irc.client.ServerConnectionError as error:
        print("cannot connect:", error, flush=True)
        return 1
    reactor.add_global_handler("welcome", on_welcome)
    reactor.add_global_handler("join", on_join)
    reactor.add_global_handler("pubmsg", on_pubmsg)
    reactor.add_global_handler("disconnect", on_disconnect)

    next_say = 0.0
    while time.monotonic() < deadline and not state["answered"]:
        reactor.process_once(0.2)
        if state["joined"] and time.monotonic() >= next_say and connection.is_connected():
            connection.privmsg(channel, say)
            next_say = time.monotonic() + 1.0
    if not state["answered"]:
        print("no answer in time; state:", state, flush=True)
        return 1
    connection.quit("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
