// The real cardstation started beside the test, its page asked over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "test_e2e.h"

#ifndef CARDSTATION_BIN
#define CARDSTATION_BIN ""
#endif

namespace stationtest {

using nlohmann::json;

// A cardstation with its page on a free port of 127.0.0.1, its output one
// line per event.
struct StationProc {
    support::TempDir dir;  // before child: its argv names it
    support::Child child;
    std::string host = "127.0.0.1";
    int port = -1;
    std::string token;

    static std::vector<std::string> argv_of(const support::TempDir& d, const std::vector<std::string>& station_args,
                                            const std::vector<std::string>& firmware) {
        std::vector<std::string> argv = {CARDSTATION_BIN, "--http-port=0", "--view=lines", "--dir=" + d.file("st")};
        argv.insert(argv.end(), station_args.begin(), station_args.end());
        argv.push_back("--");
        argv.insert(argv.end(), firmware.begin(), firmware.end());
        return argv;
    }

    // (The Child is made in place: a copy's end would kill the process.)
    StationProc(const std::vector<std::string>& station_args, const std::vector<std::string>& firmware)
        : child(support::start_program(argv_of(dir, station_args, firmware), "", dir.file("stderr.txt"))) {
        for (int i = 0; i < 50 && port < 0; i++) {
            std::string l = child.read_line(2000);
            size_t at = l.find("page: http://127.0.0.1:");
            if (at != std::string::npos) port = std::atoi(l.c_str() + at + 23);
            if (l.empty() && !child.out.empty()) break;
        }
        if (port < 0) {
            std::ifstream err(dir.file("stderr.txt"));
            std::string line;
            while (std::getline(err, line)) ADD_FAILURE() << "cardstation: " << line;
        }
    }
    ~StationProc() {
        if (child.pid > 0) {
            ::kill(child.pid, SIGTERM);
            child.finish(30000);
        }
    }
    bool up() const { return port > 0; }
    std::string db() const { return dir.file("st/station.db"); }

    httplib::Client client() const {
        httplib::Client c(host, port);
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Headers auth(httplib::Headers h = {}) const {
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return h;
    }
    json state() const {
        auto r = client().Get("/api/state", auth());
        return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    }
    int post(const std::string& path, const json& body, httplib::Headers h = {}) const {
        auto r = client().Post(path.c_str(), auth(h), body.dump(), "application/json");
        return r ? r->status : -1;
    }
    // Polls the state until `ok` holds (up to `ms`); returns the last state.
    json wait_for(const std::function<bool(const json&)>& ok, int ms = 60000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        json s;
        while (std::chrono::steady_clock::now() < end) {
            s = state();
            if (s.is_object() && ok(s)) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    }
    // Ends the station (the break key to every run) and gives its status.
    int end() {
        ::kill(child.pid, SIGTERM);
        int st = child.finish(60000);
        child.pid = -1;
        return st;
    }
};

// A loader and an operation code of `opcode_size` bytes for card 4, and the
// firmware options that name them.
struct StationFirmware {
    std::unique_ptr<e2e::Firmware> fw;
    std::vector<std::string> options;
    explicit StationFirmware(size_t opcode_size = 20000) {
        fw = e2e::make_firmware(e2e::firmware_spec(1, 3000, opcode_size));
        options = {"-r57600", "-d" + fw->dir.path};
        options.insert(options.end(), fw->options.begin(), fw->options.end());
    }
};

// A card on a pseudo-terminal under a fixed name (cardsim --link), run
// after run; `options` are cardsim's (faults, pacing).
struct Card {
    std::string link;
    support::Child child;
    Card(const std::string& l, const std::vector<std::string>& options) : link(l), child(start(l, options)) {
        child.read_line(10000);  // the pty's path: the link is there
    }
    static support::Child start(const std::string& l, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {CARDSIM_BIN, "--persist", "--link=" + l};
        argv.insert(argv.end(), options.begin(), options.end());
        return support::start_program(argv);
    }
    // cardsim removes its link when it ends on SIGTERM; the Child's own end
    // (SIGKILL) would come first and leave the link behind.
    ~Card() {
        child.kill_now(SIGTERM);
        child.finish(10000);
    }
};

// The port of `s` whose device is `device` (null when none).
inline json port_of(const json& s, const std::string& device) {
    if (s.is_object() && s.contains("ports"))
        for (const json& p : s["ports"])
            if (p["device"] == device) return p;
    return json();
}

inline std::string state_of(const json& s, const std::string& device) {
    json p = port_of(s, device);
    return p.is_object() ? p["state"].get<std::string>() : "";
}

}  // namespace stationtest
