// The station's page and its JSON API, served by the program itself (every
// asset embedded: a line PC has no internet).
//
// Safety: GET never changes anything; the three actions are POST with a
// JSON body, need the token whenever one is set, and are refused when the
// Origin is not the page's own; without a token only a local Host is
// answered (a foreign name pointed at 127.0.0.1 gets nothing). Nothing sent
// chooses a path, a file or a cardup option: a port by its number, a serial
// as a tag value.
#pragma once

#include <memory>
#include <string>

#include "station.h"

namespace station {

class Web {
public:
    explicit Web(Station* st);
    ~Web();
    // Binds the address and TCP port of the config (0: a free one). Returns
    // the port bound, or -1 with `why` set.
    int bind(std::string* why);
    // Serves until stop() (call from its own thread).
    void serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The embedded assets by path ("/", "/station.js", "/station.css"); null
// when there is none. `type` gets the content type.
const char* page_asset(const std::string& path, const char** type);

// The checks of a request, apart from HTTP for the tests: the Host header
// when no token is set, the Origin of a POST, the token.
bool host_allowed(const std::string& host, int port);
bool origin_allowed(const std::string& origin, const std::string& host);
bool token_matches(const std::string& given, const std::string& token);

}  // namespace station
