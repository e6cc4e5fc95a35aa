/*
 * Answers HTTP requests by turning them into calls on a Station and its replies into JSON or an
 * event stream. Each request first passes Impl::refused, which either answers it with an error or
 * lets it go on to the route registered for its path. The constructor registers the routes, bind()
 * then fixes the port that the Host check compares with, and serve() blocks until stop(). The
 * handlers share the Station pointer, the port and the stopping flag, which ends the open event
 * streams.
 */
#include "web.h"

#include <atomic>
#include <httplib.h>
#include <unistd.h>

#include "report.h"
#include "text.h"

namespace station {

namespace {

using nlohmann::json;

// The host part of a Host header ("[::1]:8080" -> "::1", "localhost:8080"
// -> "localhost"), and its port (-1 when none).
void split_host(const std::string& h, std::string* name, int* port) {
    *port = -1;
    size_t colon = h.rfind(':');
    size_t bracket = h.rfind(']');
    std::string n = h;
    // A colon counts as the port separator only behind the closing bracket. In "[::1]" the last
    // colon lies inside the brackets, so the port stays -1 and the name becomes "::1".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        n = h.substr(0, colon);
        *port = std::atoi(h.c_str() + colon + 1);
    }
    if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    *name = n;
}

// Scripts and styles load only from the page's own origin, so inline ones in the HTML would not
// run.
const char* const SECURITY_HEADERS[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

void refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(json_text(json({{"error", why}})), "application/json");
}

// An empty result stands for a missing header as well as another scheme; refused() takes it as no
// token given.
std::string bearer(const httplib::Request& req) {
    std::string a = req.get_header_value("Authorization");
    return a.rfind("Bearer ", 0) == 0 ? a.substr(7) : "";
}

}  // namespace

// Browsers leave the port out of Host when it is 80, the default of http, so a missing port is
// accepted only then.
bool host_allowed(const std::string& host, int port) {
    std::string name;
    int p = -1;
    split_host(host, &name, &p);
    return loopback_address(name) && (p == port || (p == -1 && port == 80));
}

// A missing Origin passes, since clients other than browsers usually send none. The comparison is
// exact and includes the scheme, so an https origin is refused.
bool origin_allowed(const std::string& origin, const std::string& host) {
    return origin.empty() || origin == "http://" + host;
}

// The loop goes on after a mismatch and gathers the differences in `diff`, so its running time
// does not tell where the first wrong byte is.
bool token_matches(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); i++) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// The Station is borrowed, not owned, and has to outlive the Web, whose destructor still calls it
// through stop(). `stopping` is atomic because stop() sets it while server threads read it.
struct Web::Impl {
    Station* st;
    httplib::Server srv;
    int port = -1;
    std::atomic<bool> stopping{false};

    const Config& cfg() const { return st->config(); }

    // Every request: the Host (no token), the token for the API, the
    // Origin and body type of a POST. Returns true when refused (answered).
    bool refused(const httplib::Request& req, httplib::Response& res) {
        // Set before any check, so that refusals carry these headers too.
        for (auto& h : SECURITY_HEADERS) res.set_header(h[0], h[1]);
        std::string host = req.get_header_value("Host");
        if (cfg().token.empty() && !host_allowed(host, port)) {
            refuse(res, 403, "this page answers on a local address only");
            return true;
        }
        // The page's own assets lie outside /api/ and load without the token.
        bool api = req.path.rfind("/api/", 0) == 0;
        std::string given = bearer(req);
        // A browser's EventSource cannot set an Authorization header, so this one route also takes
        // the token from the query. A bearer token, when present, wins.
        if (given.empty() && req.method == "GET" && req.path == "/api/events") given = req.get_param_value("token");
        if (api && !cfg().token.empty() && !token_matches(given, cfg().token)) {
            refuse(res, 401, "the access token is missing or wrong");
            return true;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
            // Sec-Fetch-Site is optional because not every client sends it. When it is there,
            // "same-site" and "cross-site" are refused; "none" marks a request the user started
            // directly.
            if (!origin_allowed(req.get_header_value("Origin"), host) ||
                (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none")) {
                refuse(res, 403, "a request from another site");
                return true;
            }
            // A form of another site cannot send JSON without asking first.
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                refuse(res, 415, "send JSON");
                return true;
            }
        }
        return false;
    }

    // Parsing runs with exceptions off: bad JSON gives a discarded value, which fails is_object()
    // just as an array does. On false the response is already filled in, so the caller must return
    // at once.
    static bool body_json(const httplib::Request& req, httplib::Response& res, json* out) {
        *out = json::parse(req.body, nullptr, false);
        if (out->is_object()) return true;
        refuse(res, 400, "the body is not a JSON object");
        return false;
    }

    // `why` has to stay a reference: callers fill it in the same argument list that passes it, and
    // a copy could be taken before the Station call has written the text.
    static void answer(httplib::Response& res, int rc, const std::string& why) {
        if (rc == CMD_OK) res.set_content("{\"ok\":true}", "application/json");
        else refuse(res, rc == CMD_NOT_FOUND ? 404 : 409, why);
    }

    // A missing or non-integer port becomes -1 and is left to the Station to judge.
    static int port_number(const json& b) {
        return b.contains("port") && b["port"].is_number_integer() ? b["port"].get<int>() : -1;
    }

    void actions() {
        srv.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
            json b;
            if (!body_json(req, res, &b)) return;
            std::string serial = b.contains("serial") && b["serial"].is_string() ? b["serial"].get<std::string>() : "";
            std::string why;
            answer(res, st->start(port_number(b), serial, &why), why);
        });
        srv.Post("/api/start-all", [this](const httplib::Request& req, httplib::Response& res) {
            json b;
            if (!body_json(req, res, &b)) return;
            std::map<int, std::string> serials;
            // JSON keys are strings, so the port numbers are converted back. Empty and non-string
            // serials are dropped: {"3":"A12","4":""} leaves only port 3.
            if (b.contains("serials") && b["serials"].is_object())
                for (auto& [k, v] : b["serials"].items())
                    if (v.is_string() && !v.get<std::string>().empty()) serials[std::atoi(k.c_str())] = v.get<std::string>();
            std::string why;
            answer(res, st->start_all(serials, &why), why);
        });
        srv.Post("/api/stop", [this](const httplib::Request& req, httplib::Response& res) {
            json b;
            if (!body_json(req, res, &b)) return;
            std::string why;
            answer(res, st->stop(port_number(b), &why), why);
        });
    }

    void events() {
        srv.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
            // `seen` and `last` belong to one connection. They live on the heap because the
            // provider runs after this handler has returned.
            auto seen = std::make_shared<unsigned long long>(0);
            // Asks a reverse proxy that honours this header to pass events on without buffering.
            res.set_header("X-Accel-Buffering", "no");
            auto last = std::make_shared<double>(0);
            res.set_chunked_content_provider("text/event-stream", [this, seen, last](size_t, httplib::DataSink& sink) {
                if (stopping) return false;
                // At most five states a second: a burst of progress is one message.
                double gap = mono_now() - *last;
                // With the last message 0.05 s ago this sleeps 0.15 s. Sleeping before the change
                // number is read lets changes made meanwhile go out as one state.
                if (gap < 0.2) usleep(static_cast<useconds_t>((0.2 - gap) * 1e6));
                // While `seen` is 0 the timeout is 0, so a new page gets its first message without
                // waiting.
                unsigned long long now = st->wait_change(*seen, *seen == 0 ? 0 : 15000);
                if (stopping) return false;
                *last = mono_now();
                // The state is read after the change number; the other way round, a change could
                // be marked as seen that the message lacks. A line starting with a colon is a
                // comment in an event stream, which browsers ignore.
                std::string msg = now == *seen ? ": idle\n\n" : "event: state\ndata: " + json_text(st->state()) + "\n\n";
                *seen = now;
                // A failed write returns false, which ends the stream and frees its thread.
                return sink.write(msg.data(), msg.size());
            });
        });
    }

    void reads() {
        srv.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(json_text(st->state()), "application/json");
        });
        srv.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
            ReportFilter f{req.get_param_value("lot"), req.get_param_value("since")};
            // Only a filled `since` is checked; an empty one is passed on as it is.
            if (!f.since.empty() && !date_ok(f.since)) return refuse(res, 400, "since: YYYY-MM-DD[THH:MM[:SS]]");
            if (!st->db()) return refuse(res, 404, "no database");
            res.set_content(json_text(report_figures(*st->db(), f)), "application/json");
        });
        // "/history" gets the same document as "/". A path added here also needs an asset in
        // page_asset, because the pointer is used without a null test.
        for (const char* path : {"/", "/station.js", "/station.css", "/history"}) {
            srv.Get(path, [](const httplib::Request& req, httplib::Response& res) {
                const char* type = nullptr;
                const char* body = page_asset(req.path == "/history" ? "/" : req.path, &type);
                res.set_content(body, type);
            });
        }
    }
};

Web::Web(Station* st) : impl_(std::make_unique<Impl>()) {
    impl_->st = st;
    // Each page holds one thread for its events: room for many pages.
    impl_->srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Runs ahead of routing, so unknown paths are checked too; Handled keeps the route from
    // running. Capturing `this` works because a Web can be neither copied nor moved.
    impl_->srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return impl_->refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
    });
    impl_->actions();
    impl_->events();
    impl_->reads();
}

Web::~Web() { stop(); }

int Web::bind(std::string* why) {
    const Config& c = impl_->cfg();
    // 0: a free port (the station says which).
    if (c.http_port == 0) impl_->port = impl_->srv.bind_to_any_port(c.listen);
    else impl_->port = impl_->srv.bind_to_port(c.listen, c.http_port) ? c.http_port : -1;
    // `why` is written only on failure.
    if (impl_->port < 0) *why = "cannot listen on " + c.listen + " port " + std::to_string(c.http_port);
    return impl_->port;
}

// Needs a successful bind() first.
void Web::serve() { impl_->srv.listen_after_bind(); }

void Web::stop() {
    // The flag goes up before poke(), so that a stream coming out of wait_change() sees it and
    // ends instead of waiting again.
    impl_->stopping = true;
    impl_->st->poke();
    impl_->srv.stop();
}

}  // namespace station
