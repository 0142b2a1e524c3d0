#!/usr/bin/env python3
"""A local account service and signalling web API for tests (127.0.0.1 only).

Serves, on one port:
  - the signalling server's web API under /api/v1: GET /info, POST /presence, and the support
    queue (GET /team/queue, POST /team/queue/{id}/claim) for an external account service;
  - the account API under --account-prefix (default /api/v1): /auth/*, /me, /devices,
    /address-book, /team, /team/sessions, /entitlement;
  - the portal's brand endpoint GET /api/v1/brand/{code};
  - GET /_fixture/blob?size=N: N bytes, byte i being i % 251 (large-body tests).

A second, always plain-http control port (printed after the main one) drives the fixture:
  POST /_fixture/script  {"route": "POST /api/v1/auth/refresh", "status": 500, "body": {...}
                          | "raw": "text", "delay": seconds, "times": n, "cut": bytes}
                         queues a scripted reply for one route (consumed in order; "times"
                         defaults to 1; a script without "status" only delays or cuts the real
                         reply; "cut" sends the headers and that many bytes of the body, then
                         closes the connection)
  POST /_fixture/delay   {"route": "...", "delay": seconds} a delay for every request of a route
  POST /_fixture/config  {...} merges into the configuration; {"unset": [keys]} removes keys.
                         Keys: "accounts_url" (any JSON value; absent: no key in /info),
                         "entitlement_expires_at" (any JSON value; absent: no key),
                         "online" (list of device IDs the presence endpoint reports),
                         "brands" ({code: brand JSON}),
                         "claim_device_id" (the device ID POST /devices/claim adds)
  POST /_fixture/state   {...} replaces parts of the account data: "devices", "address_book",
                         "team", "queue", "sessions", "users"
  POST /_fixture/tokens  {"access_token", "refresh_token", "email"} registers a token pair
  GET  /_fixture/log     the request log: [{"method", "path" (with query), "authorization",
                         "content_type", "body"}]
  POST /_fixture/reset_log
  GET  /_fixture/uploaded  the rows received by POST /team/sessions
  POST /_fixture/update  {"manifest": raw text | null, "files": {name: {"b64": ...} | {"size": n}}}
                         publishes the update manifest (null withdraws it: 404 again) and installer
                         files; GET /api/v1/update and GET /download/{name} answer 404 until then

Routes are written "METHOD /path" and matched without the query. Sign-in accounts:
"tech@example.com" and "iki@example.com" (second factor "123456"), both with "parola12345".
Tokens are "acc-N" / "ref-N" pairs; a refresh token works once (it is rotated).

Start: account_server.py [--port 0] [--cert server.pem --key server.key] [--account-prefix P]
Prints "PORT <main> CONTROL <control>" on its first line once both ports listen.
"""

import argparse
import base64
import copy
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

SIGNAL_PREFIX = "/api/v1"


def default_users():
    return {
        "tech@example.com": {"id": "u-1", "password": "parola12345", "verified": True, "code": None},
        # An account with a second factor: sign-in needs "code".
        "iki@example.com": {"id": "u-2", "password": "parola12345", "verified": True, "code": "123456"},
    }


class State:
    def __init__(self, account_prefix):
        self.lock = threading.Lock()
        self.account_prefix = account_prefix
        self.log = []
        self.scripts = {}   # route -> list of script items
        self.delays = {}    # route -> seconds
        self.config = {"online": [], "brands": {}}
        self.users = default_users()
        self.access = {}    # access token -> email
        self.refresh = {}   # refresh token -> email
        self.counter = 0
        self.entitlements = 0
        self.devices = []
        self.address_book = {"groups": [], "entries": []}
        self.team = {}
        self.queue = {"requests": []}
        self.sessions = {"sessions": []}
        self.uploaded = []
        self.verify_tokens = {"verify-ok"}
        self.reset_tokens = {"reset-ok"}
        self.update_manifest = None  # raw text of the published manifest
        self.update_files = {}       # name -> bytes

    def new_pair(self, email):
        self.counter += 1
        access = "acc-%d" % self.counter
        refresh = "ref-%d" % self.counter
        self.access[access] = email
        self.refresh[refresh] = email
        return {"access_token": access, "refresh_token": refresh}

    def take_script(self, route):
        items = self.scripts.get(route)
        if not items:
            return None
        item = items[0]
        item["times"] = item.get("times", 1) - 1
        if item["times"] <= 0:
            items.pop(0)
        return item


class Reply:
    def __init__(self, status, body=None, raw=None):
        self.status = status
        self.body = body
        self.raw = raw

    def payload(self):
        if self.raw is not None:
            return self.raw.encode("utf-8") if isinstance(self.raw, str) else self.raw
        if self.body is None:
            return b""
        return json.dumps(self.body).encode("utf-8")


def error(status, code):
    return Reply(status, {"error": code})


class AccountApi:
    """The account and signalling routes over the shared state."""

    def __init__(self, state):
        self.s = state

    def user_of(self, auth):
        if not auth or not auth.startswith("Bearer "):
            return None
        return self.s.access.get(auth[len("Bearer "):])

    def handle(self, method, path, query, auth, body):
        s = self.s
        # The update service, matched before the account routes that share its prefix.
        if path == SIGNAL_PREFIX + "/update" and method == "GET":
            if s.update_manifest is None:
                return error(404, "not_found")
            return Reply(200, raw=s.update_manifest)
        if path.startswith("/download/") and method == "GET":
            data = s.update_files.get(path[len("/download/"):])
            return Reply(200, raw=data) if data is not None else error(404, "not_found")
        if path == "/_fixture/blob" and method == "GET":
            size = int(query.get("size", ["0"])[0])
            return Reply(200, raw=blob(size))
        if path.startswith(SIGNAL_PREFIX + "/brand/") and method == "GET":
            code = path[len(SIGNAL_PREFIX + "/brand/"):]
            brand = s.config.get("brands", {}).get(code)
            return Reply(200, brand) if brand is not None else error(404, "not_found")
        if path == SIGNAL_PREFIX + "/info" and method == "GET":
            reply = {"version": 1}
            if "accounts_url" in s.config:
                reply["accounts_url"] = s.config["accounts_url"]
            return Reply(200, reply)
        if path == SIGNAL_PREFIX + "/presence" and method == "POST":
            if not auth or not auth.startswith("Bearer "):
                return error(401, "unauthorized")
            ids = body.get("device_ids", []) if isinstance(body, dict) else []
            online = set(s.config.get("online", []))
            return Reply(200, {"online": [i for i in ids if i in online]})
        if not path.startswith(s.account_prefix + "/") and path.startswith(SIGNAL_PREFIX + "/team/queue"):
            return self.queue_route(method, path[len(SIGNAL_PREFIX):], auth)
        if path.startswith(s.account_prefix + "/"):
            return self.account_route(method, path[len(s.account_prefix):], query, auth, body)
        return error(404, "not_found")

    def queue_route(self, method, sub, auth):
        s = self.s
        # A signed-in account's token, or a short-lived one handed out by an account service.
        short_lived = auth is not None and auth.startswith("Bearer ent-")
        if not short_lived and self.user_of(auth) is None:
            return error(401, "unauthorized")
        if sub == "/team/queue" and method == "GET":
            return Reply(200, s.queue)
        if sub.startswith("/team/queue/") and sub.endswith("/claim") and method == "POST":
            rid = sub[len("/team/queue/"):-len("/claim")]
            for r in s.queue.get("requests", []):
                if r.get("id") == rid:
                    return Reply(200, {"device_id": r.get("device_id", ""), "ticket": "ticket-" + rid})
            return error(404, "not_found")
        return error(404, "not_found")

    def account_route(self, method, sub, query, auth, body):
        s = self.s
        body = body if isinstance(body, dict) else {}
        if sub == "/auth/login" and method == "POST":
            user = s.users.get(body.get("email"))
            if user is None or user["password"] != body.get("password"):
                return error(401, "invalid_credentials")
            if user["code"] is not None:
                if "code" not in body:
                    return error(401, "two_factor_required")
                if body["code"] != user["code"]:
                    return error(401, "invalid_code")
            return Reply(200, s.new_pair(body["email"]))
        if sub == "/auth/refresh" and method == "POST":
            email = s.refresh.pop(body.get("refresh_token"), None)
            if email is None:
                return error(401, "invalid_token")
            return Reply(200, s.new_pair(email))
        if sub == "/auth/register" and method == "POST":
            email = body.get("email", "")
            if "@" not in email:
                return error(400, "invalid_email")
            if not (10 <= len(body.get("password", "")) <= 128):
                return error(400, "weak_password")
            s.users[email] = {"id": "u-%d" % (len(s.users) + 1), "password": body["password"],
                              "verified": False, "code": None}
            return Reply(200, {"ok": True})
        if sub == "/auth/verify" and method == "POST":
            return Reply(200, {"ok": True}) if body.get("token") in s.verify_tokens else error(400, "invalid_token")
        if sub == "/auth/reset-request" and method == "POST":
            return Reply(200, {"ok": True})
        if sub == "/auth/reset-confirm" and method == "POST":
            if body.get("token") not in s.reset_tokens:
                return error(400, "invalid_token")
            return Reply(200, {"ok": True})

        if sub.startswith("/team/queue"):
            return self.queue_route(method, sub, auth)
        email = self.user_of(auth)
        if email is None:
            return error(401, "unauthorized")
        if sub == "/auth/logout" and method == "POST":
            s.access = {k: v for k, v in s.access.items() if v != email}
            return Reply(200, {"ok": True})
        if sub == "/me" and method == "GET":
            user = s.users.get(email, {"id": "u-0", "verified": True})
            return Reply(200, {"id": user["id"], "email": email, "verified": user["verified"]})
        if sub == "/entitlement" and method == "GET":
            s.entitlements += 1
            reply = {"token": "ent-%d" % s.entitlements}
            if "entitlement_expires_at" in s.config:
                reply["expires_at"] = s.config["entitlement_expires_at"]
            return Reply(200, reply)
        if sub == "/devices" and method == "GET":
            return Reply(200, s.devices)
        if sub == "/devices/claim" and method == "POST":
            # "claim_device_id" in the configuration names the device the claim adds (the host's own ID).
            device_id = s.config.get("claim_device_id") or "1234567%02d" % (len(s.devices) % 100)
            device = {"device_id": device_id, "alias": body.get("alias", ""),
                      "unattended": False, "online": True}
            s.devices.append(device)
            return Reply(200, {"device_id": device["device_id"]})
        if sub.startswith("/devices/") and method == "DELETE":
            did = sub[len("/devices/"):]
            before = len(s.devices)
            s.devices = [d for d in s.devices if d.get("device_id") != did]
            return Reply(200, {"ok": True}) if len(s.devices) != before else error(404, "not_found")
        if sub == "/address-book" and method == "GET":
            return Reply(200, s.address_book)
        if sub == "/address-book/groups" and method == "POST":
            gid = "g-%d" % (len(s.address_book["groups"]) + 1)
            s.address_book["groups"].append({"id": gid, "name": body.get("name", "")})
            return Reply(200, {"id": gid})
        if sub.startswith("/address-book/groups/") and method == "DELETE":
            gid = sub[len("/address-book/groups/"):]
            s.address_book["groups"] = [g for g in s.address_book["groups"] if g["id"] != gid]
            return Reply(200, {"ok": True})
        if sub == "/address-book/entries" and method == "POST":
            eid = "e-%d" % (len(s.address_book["entries"]) + 1)
            s.address_book["entries"].append({
                "id": eid, "device_id": body.get("device_id", ""), "alias": body.get("alias", ""),
                "notes": "", "tags": [], "group_id": body.get("group_id"), "last_connected_at": None,
                "online": False, "own": False, "unattended": False})
            return Reply(200, {"id": eid})
        if sub.startswith("/address-book/entries/") and sub.endswith("/connected") and method == "POST":
            eid = sub[len("/address-book/entries/"):-len("/connected")]
            for e in s.address_book["entries"]:
                if e["id"] == eid:
                    e["last_connected_at"] = int(time.time())
                    return Reply(200, {"ok": True})
            return error(404, "not_found")
        if sub.startswith("/address-book/entries/") and method == "DELETE":
            eid = sub[len("/address-book/entries/"):]
            s.address_book["entries"] = [e for e in s.address_book["entries"] if e["id"] != eid]
            return Reply(200, {"ok": True})
        if sub == "/team" and method == "GET":
            return Reply(200, s.team)
        if sub == "/team" and method == "POST":
            if s.team.get("team"):
                return error(409, "already_in_team")
            s.team = {"team": {"id": "t-1", "name": body.get("name", "")}, "role": "owner",
                      "members": [{"user_id": s.users.get(email, {}).get("id", "u-0"), "email": email,
                                   "role": "owner"}]}
            return Reply(200, s.team)
        if sub == "/team" and method == "DELETE":
            s.team = {}
            return Reply(200, {"ok": True})
        if sub == "/team/join" and method == "POST":
            if body.get("token") != "invite-ok":
                return error(400, "invalid_token")
            s.team = {"team": {"id": "t-1", "name": "Ekip"}, "role": "member",
                      "members": [{"user_id": "u-1", "email": email, "role": "member"}]}
            return Reply(200, s.team)
        if sub == "/team/invites" and method == "POST":
            return Reply(200, {"ok": True})
        if sub.startswith("/team/members/") and method == "DELETE":
            uid = sub[len("/team/members/"):]
            s.team["members"] = [m for m in s.team.get("members", []) if m.get("user_id") != uid]
            return Reply(200, {"ok": True})
        if sub == "/team/sessions" and method == "GET":
            return Reply(200, s.sessions)
        if sub == "/team/sessions" and method == "POST":
            s.uploaded.extend(body.get("sessions", []))
            return Reply(200, {"ok": True})
        return error(404, "not_found")


def blob(size):
    pattern = bytes(i % 251 for i in range(251))
    whole, rest = divmod(size, 251)
    return pattern * whole + pattern[:rest]


def make_handler(state, api, control):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def send(self, reply, cut=None):
            data = reply.payload()
            self.send_response(reply.status)
            self.send_header("Content-Type", "application/json" if reply.raw is None else "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(data if cut is None else data[:cut])
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

        def dispatch(self, method):
            raw = self.read_body()
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            url = urlsplit(self.path)
            if control:
                self.send(self.control(method, url.path, body))
                return
            auth = self.headers.get("Authorization")
            route = "%s %s" % (method, url.path)
            with state.lock:
                state.log.append({"method": method, "path": self.path, "authorization": auth,
                                  "content_type": self.headers.get("Content-Type"),
                                  "body": raw.decode("utf-8", "replace")})
                script = state.take_script(route)
                delay = state.delays.get(route, 0)
            if script is not None:
                delay += script.get("delay", 0)
            if delay:
                time.sleep(delay)
            if script is not None and "status" in script:
                reply = Reply(script["status"], script.get("body"), script.get("raw"))
            else:
                with state.lock:
                    reply = api.handle(method, url.path, parse_qs(url.query), auth, body)
            self.send(reply, script.get("cut") if script is not None else None)

        def control(self, method, path, body):
            body = body if isinstance(body, dict) else {}
            with state.lock:
                if path == "/_fixture/log" and method == "GET":
                    return Reply(200, copy.deepcopy(state.log))
                if path == "/_fixture/reset_log" and method == "POST":
                    state.log = []
                    return Reply(200, {"ok": True})
                if path == "/_fixture/script" and method == "POST":
                    state.scripts.setdefault(body["route"], []).append(dict(body))
                    return Reply(200, {"ok": True})
                if path == "/_fixture/delay" and method == "POST":
                    state.delays[body["route"]] = body.get("delay", 0)
                    return Reply(200, {"ok": True})
                if path == "/_fixture/config" and method == "POST":
                    for key in body.pop("unset", []):
                        state.config.pop(key, None)
                    state.config.update(body)
                    return Reply(200, {"ok": True})
                if path == "/_fixture/state" and method == "POST":
                    for key in ("devices", "address_book", "team", "queue", "sessions", "users"):
                        if key in body:
                            setattr(state, key, body[key])
                    return Reply(200, {"ok": True})
                if path == "/_fixture/tokens" and method == "POST":
                    email = body.get("email", "tech@example.com")
                    state.access[body["access_token"]] = email
                    state.refresh[body["refresh_token"]] = email
                    return Reply(200, {"ok": True})
                if path == "/_fixture/update" and method == "POST":
                    if "manifest" in body:
                        state.update_manifest = body["manifest"]
                    for name, spec in body.get("files", {}).items():
                        if "b64" in spec:
                            state.update_files[name] = base64.b64decode(spec["b64"])
                        else:
                            state.update_files[name] = blob(int(spec.get("size", 0)))
                    return Reply(200, {"ok": True})
                if path == "/_fixture/uploaded" and method == "GET":
                    return Reply(200, copy.deepcopy(state.uploaded))
            return error(404, "not_found")

        def do_GET(self):
            self.dispatch("GET")

        def do_POST(self):
            self.dispatch("POST")

        def do_DELETE(self):
            self.dispatch("DELETE")

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--account-prefix", default=SIGNAL_PREFIX)
    args = parser.parse_args()

    state = State(args.account_prefix.rstrip("/"))
    api = AccountApi(state)
    main_server = Server(("127.0.0.1", args.port), make_handler(state, api, control=False))
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        main_server.socket = ctx.wrap_socket(main_server.socket, server_side=True)
    control_server = Server(("127.0.0.1", 0), make_handler(state, api, control=True))

    threading.Thread(target=control_server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d CONTROL %d\n" % (main_server.server_address[1], control_server.server_address[1]))
    sys.stdout.flush()
    try:
        main_server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
