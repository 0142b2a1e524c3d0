// tavrune-signal-server: the local signalling server as a standalone program (tests, demo).
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tools/signal-server/fixture.hpp"

namespace {

// Printed verbatim by --help. The options repeat what parse_args accepts, and the commands what
// run_command and main's "quit" check accept, so change them together. The stated defaults are
// copies too: 86400 from ice_ttl, "Destek Teknisyeni" from Options::technician.
constexpr const char* kHelp = R"(Usage: tavrune-signal-server [options]

A local signalling server for tests and the demo. Listens on 127.0.0.1 only and serves the
WebSocket at "/ws" and, on the same port, the web API under "/api/v1" (info, presence, the
support queue and its claim; presence and the queue want "Authorization: Bearer ent-...", the
account fixture's short-lived token). Prints "listening <address>" (for example
"listening ws://127.0.0.1:40123") once it is ready; give that address to the clients as their
signalling server.

Options:
  --port N             port to listen on (default 0: any free port)
  --cert FILE          PEM certificate chain: serve TLS ("wss"); needs --key
  --key FILE           PEM private key of --cert
  --ice-url URL        ICE server URL sent in Registered (repeatable)
  --ice-user NAME      ICE user name (default empty)
  --ice-cred TEXT      ICE credential (default empty)
  --ice-ttl SECONDS    ICE lifetime as stated to clients (default 86400)
  --team ID=NAME       team name that SupportQueued reports for a team id (default: the id)
  --accounts-url URL   the account service's API root that GET /api/v1/info names
  --technician NAME    who claims support requests through the web API (default
                       "Destek Teknisyeni")
  --help               this text

Control: one command per line on standard input; each answer ends with a line "end".
  claim KEY BY TICKET  send SupportClaimed for a queued support request; KEY is its request id,
                       the device id of its sender, or "any" for the oldest
  send ID JSON         send JSON (the rest of the line) as one text frame to device ID
                       (its newest connection)
  drop                 close every client connection ("dropped N")
  seen                 every decoded client message: "seen DEVICE_ID|- TAG JSON" per line
  online               "online ID" per registered device
  requests             "request REQUEST_ID DEVICE_ID TEAM_ID" per queued support request
  accounts-url [URL]   replace the root GET /api/v1/info names (none without URL)
  quit                 stop the server and exit
When standard input ends the server keeps running until it is terminated.
)";

// Fills `o` from the command line; on false the message is already on stderr. A repeated option
// overwrites its earlier value, except that --ice-url appends and --team adds one entry per id.
bool parse_args(int argc, char** argv, tools::signal_server::Options& o) {
    std::vector<std::string> ice_urls;
    std::string ice_user, ice_cred;
    std::uint64_t ice_ttl = 86400;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves `i` onto it, so the loop's ++i then steps past it:
        // with "--port 8080" at 1 and 2, `i` goes 1, 2, 3.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        // Lives outside the if chain because the conditions assign it. The && calls value() only
        // once the name matches; a missing value makes the condition false, and the option falls
        // through to the error branch.
        std::optional<std::string> v;
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (a == "--port" && (v = value())) {
            o.port = static_cast<std::uint16_t>(std::stoul(*v));
        } else if (a == "--cert" && (v = value())) {
            o.cert_file = *v;
        } else if (a == "--key" && (v = value())) {
            o.key_file = *v;
        } else if (a == "--ice-url" && (v = value())) {
            ice_urls.push_back(*v);
        } else if (a == "--ice-user" && (v = value())) {
            ice_user = *v;
        } else if (a == "--ice-cred" && (v = value())) {
            ice_cred = *v;
        } else if (a == "--ice-ttl" && (v = value())) {
            ice_ttl = std::stoull(*v);
        } else if (a == "--accounts-url" && (v = value())) {
            o.accounts_url = *v;
        } else if (a == "--technician" && (v = value())) {
            o.technician = *v;
        } else if (a == "--team" && (v = value()) && v->find('=') != std::string::npos) {
            // Splits at the first '=', so "t1=A=B" maps "t1" to "A=B".
            const auto eq = v->find('=');
            o.team_names[v->substr(0, eq)] = v->substr(eq + 1);
        } else {
            std::fprintf(stderr, "bad or incomplete option: %s (see --help)\n", a.c_str());
            return false;
        }
    }
    // Both give TLS, neither gives plain WebSocket; one alone is refused.
    if (o.cert_file.has_value() != o.key_file.has_value()) {
        std::fputs("--cert and --key go together\n", stderr);
        return false;
    }
    // Without a URL the user name, credential and lifetime are dropped, and Registered carries no
    // ICE entry.
    if (!ice_urls.empty()) o.ice = core::net::IceCreds{ice_urls, ice_user, ice_cred, ice_ttl};
    return true;
}

// Answers one control line on stdout. Errors and blank lines also finish with "end", so a driving
// program can read up to that line after each command.
void run_command(tools::signal_server::SignalServer& server, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "claim") {
        std::string key, by, ticket;
        in >> key >> by >> ticket;
        // Words that run out leave their strings empty, so testing the last one covers all three:
        // "claim any Ada" has no ticket.
        if (ticket.empty()) {
            std::cout << "error usage: claim KEY BY TICKET\n";
        } else {
            std::cout << (server.claim(key, by, ticket) ? "ok\n" : "error no such request\n");
        }
    } else if (cmd == "send") {
        std::string id, rest;
        in >> id;
        // Skips the blanks after the ID, then keeps the rest with its inner spaces, which >> would
        // cut at the first one.
        std::getline(in >> std::ws, rest);
        std::cout << (server.send_raw(id, rest) ? "ok\n" : "error not online\n");
    } else if (cmd == "drop") {
        std::cout << "dropped " << server.drop_all() << "\n";
    } else if (cmd == "seen") {
        for (const auto& m : server.seen()) {
            // "-" keeps the column count fixed for unregistered senders; the text comes last
            // because it may contain spaces.
            std::cout << "seen " << (m.device_id.empty() ? "-" : m.device_id) << " " << m.tag << " " << m.text << "\n";
        }
    } else if (cmd == "online") {
        for (const auto& id : server.online()) std::cout << "online " << id << "\n";
    } else if (cmd == "requests") {
        for (const auto& r : server.requests()) {
            std::cout << "request " << r.request_id << " " << r.device_id << " " << r.team_id << "\n";
        }
    } else if (cmd == "accounts-url") {
        std::string url;
        in >> url;
        server.set_accounts_url(url.empty() ? std::nullopt : std::optional<std::string>(url));
        std::cout << "ok\n";
    } else if (!cmd.empty()) {
        std::cout << "error unknown command " << cmd << "\n";
    }
    // endl flushes, since a piped stdout is otherwise buffered and the reader would keep waiting.
    std::cout << "end" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    tools::signal_server::Options options;
    // Exit status 2 means bad options, 1 a failed start.
    if (!parse_args(argc, argv, options)) return 2;
    tools::signal_server::SignalServer server(std::move(options));
    if (auto st = server.start(); !st) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
    }
    // Printed only after start(), because with port 0 the real port is not known earlier.
    std::cout << "listening " << server.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Handled here, not in run_command, so it ends the program without an "end" line.
        if (line == "quit") {
            server.stop();
            return 0;
        }
        run_command(server, line);
    }
    // Returning would destroy `server` and stop it. The loop is needed because pause() returns
    // after a handled signal.
    for (;;) pause();
}
