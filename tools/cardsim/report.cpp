/*
 * Writes the session report as JSON text, put together by hand from small string builders. Helpers
 * at the bottom turn one value into a JSON token, the record builders join those into objects, and
 * report_json nests them under config, sessions and flash. Values that did not occur are held as
 * negative numbers and come out as null through num and opt_int. The builders only read the data
 * passed to them and return strings; writing the result to a file is left to the caller.
 */
#include "cardsim/report.h"

#include <cstdio>
#include <sstream>

namespace cardsim {

namespace {

// Seconds with six decimals, so 1.5 becomes 1.500000. A negative time means that the event did not
// happen.
std::string num(double t) {
    if (t < 0) return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", t);
    return b;
}

std::string opt_int(long v) { return v < 0 ? "null" : std::to_string(v); }

std::string str(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would count
        // as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            // The escape already stands for the character, so the raw byte must not be added as
            // well.
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string bool_s(bool b) { return b ? "true" : "false"; }

std::string strings(const std::vector<std::string>& v) {
    std::string out = "[";
    // The comma goes before each element but the first, so an empty list gives [] and no comma
    // trails.
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + str(v[i]);
    return out + "]";
}

std::string numbers(const std::vector<unsigned>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

const char* check_name(Check c) {
    switch (c) {
    case Check::Good: return "good";
    case Check::Bad: return "bad";
    default: return "unchecked";
    }
}

const char* form_name(Form f) {
    switch (f) {
    case Form::Records: return "records";
    case Form::Image: return "image";
    // Used for the configured form, where auto is a real setting; card_state_json puts its own
    // word in place of it.
    default: return "auto";
    }
}

const char* phase_name(Card::Phase p) {
    switch (p) {
    case Card::Phase::Program: return "program";
    case Card::Phase::Rebooted: return "rebooted";
    default: return "loader";
    }
}

std::string trigger_json(const TriggerRec& t) {
    std::ostringstream o;
    o << "{\"n\":" << t.n << ",\"t\":" << num(t.t) << ",\"bytes\":" << t.bytes
      << ",\"answered\":" << bool_s(t.answered) << ",\"reply\":" << t.reply
      << ",\"t_reply\":" << num(t.t_reply) << ",\"faults\":" << strings(t.faults) << "}";
    return o.str();
}

std::string request_json(const RequestRec& r) {
    std::ostringstream o;
    o << "{\"n\":" << r.n << ",\"t\":" << num(r.t) << ",\"kind\":" << str(kind_name(r.kind));
    // The id key is present only for the kinds that carry a value byte, and is null when id is
    // negative. Readers must expect the key to be missing for other kinds.
    if (r.kind == Kind::Crc || r.kind == Kind::Erase || r.kind == Kind::Program) {
        o << ",\"id\":" << opt_int(r.id);
    }
    o << ",\"seq\":" << r.seq << ",\"info\":" << r.info << ",\"frame\":" << r.frame
      << ",\"repeat\":" << bool_s(r.repeat) << ",\"status\":" << opt_int(r.status)
      << ",\"reply\":" << r.reply << ",\"t_reply\":" << num(r.t_reply)
      << ",\"faults\":" << strings(r.faults) << "}";
    return o.str();
}

std::string wire_json(const Wire& w) {
    std::ostringstream o;
    o << "{\"host_frame_bytes\":" << w.host_frame_bytes
      << ",\"host_trigger_bytes\":" << w.host_trigger_bytes
      << ",\"host_other_bytes\":" << w.host_other_bytes
      << ",\"host_lost_bytes\":" << w.host_lost_bytes
      << ",\"card_frame_bytes\":" << w.card_frame_bytes
      << ",\"card_noise_bytes\":" << w.card_noise_bytes
      << ",\"first_trigger_t\":" << num(w.first_trigger_t) << ",\"reboot_t\":" << num(w.reboot_t)
      << "}";
    return o.str();
}

// Puts each element on its own line, formatted by each. Two elements give a bracket, a line for
// each with a comma after the first, and a closing bracket on its own line; an empty list stays
// [].
template <typename T, typename F>
std::string lines(const std::vector<T>& v, F each) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += std::string(i ? ",\n" : "\n") + each(v[i]);
    return out + (v.empty() ? "]" : "\n]");
}

std::string session_json(const Session& s, const Card& card) {
    std::ostringstream o;
    o << "{\"index\":" << s.index << ",\n";
    o << "\"triggers\":" << lines(s.triggers, trigger_json) << ",\n";
    o << "\"requests\":" << lines(s.requests, request_json) << ",\n";
    o << "\"repeats\":" << numbers(s.repeats) << ",\n";
    o << "\"lost\":" << numbers(s.lost) << ",\n";
    o << "\"eof_records\":" << numbers(s.card.eof_records) << ",\n";
    o << "\"erases\":" << numbers(s.card.erases) << ",\n";
    o << "\"programs\":" << lines(s.card.programs, [](const CardEvents::Programming& p) {
        return "{\"n\":" + std::to_string(p.number) + ",\"status\":" + std::to_string(p.status) +
               ",\"bytes\":" + std::to_string(p.bytes) + "}";
    }) << ",\n";
    o << "\"wire\":" << wire_json(s.wire) << ",\n";
    o << "\"end\":" << str(s.end) << ",\n";
    // s.state is finished JSON and goes in unquoted. While it is empty the card's present state is
    // used, so a session needs its state stored before the card moves on if the report is to show
    // how that session ended.
    o << "\"state\":" << (s.state.empty() ? card_state_json(card) : s.state) << "\n}";
    return o.str();
}

}  // namespace

std::string card_state_json(const Card& card) {
    const Flash& f = card.flash();
    std::ostringstream o;
    o << "{\"phase\":" << str(phase_name(card.phase())) << ",\"ram_bytes\":" << card.ram_bytes()
      << ",\"ram_crc\":" << str(check_name(card.ram_crc()))
      << ",\"form\":" << str(card.form() == Form::Auto ? "undecided" : form_name(card.form()))
      << ",\"erased\":" << bool_s(card.erased()) << ",\"work_space_bytes\":" << card.ws_bytes()
      << ",\"program_crc\":" << str(check_name(card.program_crc()))
      << ",\"crc_after_program\":" << bool_s(card.crc_after_program())
      << ",\"flash_lo\":" << (f.any() ? std::to_string(f.lo()) : "null")
      << ",\"flash_hi\":" << (f.any() ? std::to_string(f.hi()) : "null") << "}";
    return o.str();
}

std::string report_json(const Config& cfg, const std::vector<Session>& sessions, const Card& card,
                        DWORD out_base, size_t out_bytes) {
    std::ostringstream o;
    char ver[16];
    // The longest text, 255.255.255, takes 12 bytes with its end mark and fits in ver.
    std::snprintf(ver, sizeof ver, "%u.%u.%u", cfg.loader_ver[0], cfg.loader_ver[1],
                  cfg.loader_ver[2]);
    o << "{\"cardsim\":1,\n";
    // The cast makes the stream print a number; a one-byte character type would come out as a raw
    // character.
    o << "\"config\":{\"card_id\":" << unsigned(cfg.card_id) << ",\"ram_units\":" << cfg.ram_units
      << ",\"work_space_units\":" << cfg.ws_units << ",\"loader_version\":" << str(ver)
      << ",\"hw_rev\":" << cfg.hw_rev << ",\"flash_base\":" << cfg.flash_base
      << ",\"flash_size\":" << cfg.flash_size << ",\"form\":" << str(form_name(cfg.form))
      << ",\"baud\":" << cfg.baud << ",\"persist\":" << bool_s(cfg.persist) << "},\n";
    o << "\"sessions\":[\n";
    for (size_t i = 0; i < sessions.size(); i++) {
        // Every session gets the same card, which matters only for those without a stored state.
        o << (i ? ",\n" : "") << session_json(sessions[i], card);
    }
    o << "\n],\n";
    // Both values come from the caller and are not worked out from the card here, so they must
    // describe the flash bytes it really writes.
    o << "\"flash\":{\"out_base\":" << out_base << ",\"out_bytes\":" << out_bytes << "}\n}\n";
    return o.str();
}

}  // namespace cardsim
