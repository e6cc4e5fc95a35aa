/*
 * Turns the command line into a Config and answers which requests a fault selector picks.
 * parse_args splits each argument at its first equals sign, looks the name up in one static table
 * and calls that row's setter, which checks the text and stores it in the Config. Setters for
 * plain fields come from small factories that bind a pointer to the member, and nearly all number
 * parsing ends in one strict parser. The first refusal ends the run through the arguments, so a
 * Config is complete only when the returned text is empty. Limits that involve two fields are
 * checked after the loop, because options may come in any order.
 */
#include "cardsim/options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "protocol/pcomapi.h"

namespace cardsim {

namespace {

// Indexed by the numeric value of Kind, so the order here must follow the enum. These words are
// also what users type in selectors and what the report prints.
const char* const KIND_NAMES[KIND_COUNT] = {"trigger", "load", "crc", "ws", "exec",
                                            "data", "erase", "program", "reboot", "other"};

// Decimal or 0x hex, the whole text, within [lo, hi].
bool number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long* out) {
    // strtoul itself accepts a sign and wraps a negative value to a large positive one, so signs
    // are refused before it runs. The test for empty text also guards s[0].
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // A leftover character at end means trailing text, so "12x" is refused. On refusal *out keeps
    // its old value.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Tries a plain number first, then a kind name with an optional count. "3" gives Nth with n = 3,
// "data" gives EveryOfKind, and "data:2" gives KthOfKind with n = 2. "0" fails the number test, is
// then looked up as a kind name and is refused there.
bool parse_selector(const std::string& s, bool allow_trigger, Selector* sel) {
    unsigned long v = 0;
    if (number(s, 1, 0xFFFFFFFFul, &v)) {
        sel->type = Selector::Nth;
        sel->n = static_cast<unsigned>(v);
        return true;
    }
    std::string name = s;
    std::string count;
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        name = s.substr(0, colon);
        count = s.substr(colon + 1);
    }
    if (!kind_from_name(name, &sel->kind)) return false;
    // Faults that cannot apply to the unframed trigger pass allow_trigger as false, which refuses
    // both "trigger" and "trigger:1".
    if (sel->kind == Kind::Trigger && !allow_trigger) return false;
    if (colon == std::string::npos) {
        sel->type = Selector::EveryOfKind;
        return true;
    }
    // Counting starts at 1, so "data:0" and "data:" are both refused.
    if (!number(count, 1, 0xFFFFFFFFul, &v)) return false;
    sel->type = Selector::KthOfKind;
    sel->n = static_cast<unsigned>(v);
    return true;
}

// "SEL" or "SEL,PARAM"; `need_param` makes PARAM required.
bool parse_fault(const std::string& s, bool allow_trigger, bool need_param, unsigned long hi,
                 Fault* f) {
    // The first comma ends the selector. With "data:2,66" the selector is "data:2" and the
    // parameter 66; a second comma would land in the number and be refused.
    size_t comma = s.find(',');
    std::string sel = comma == std::string::npos ? s : s.substr(0, comma);
    if (!parse_selector(sel, allow_trigger, &f->sel)) return false;
    // Without a comma f->param keeps the -1 that stands for the fault's default. A comma with
    // nothing behind it is refused even where the parameter is optional.
    if (comma == std::string::npos) return !need_param;
    unsigned long v = 0;
    if (!number(s.substr(comma + 1), 0, hi, &v)) return false;
    f->param = static_cast<long>(v);
    return true;
}

bool parse_version(const std::string& s, BYTE out[3]) {
    size_t a = s.find('.');
    size_t b = a == std::string::npos ? a : s.find('.', a + 1);
    if (b == std::string::npos) return false;
    std::string parts[3] = {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
    for (int i = 0; i < 3; i++) {
        unsigned long v = 0;
        if (!number(parts[i], 0, 255, &v)) return false;
        out[i] = static_cast<BYTE>(v);
    }
    return true;
}

// The items that --trigger-omit may name; any other indicator is refused as a bad value.
bool trigger_item(unsigned long v) {
    return v == IND_HW_REV || v == IND_LOADER_SW_VER || v == IND_TOTAL_RAM_BUF_SZ ||
           v == IND_CARD_ID || v == IND_TRIGGER_SDL;
}

// One row of the option table. The name is stored without its leading dashes, and takes_value is
// enforced by parse_args before set is called.
struct Option {
    const char* name;
    bool takes_value;
    // Returns false when the value is refused.
    std::function<bool(const std::string&, Config&)> set;
};

// Makes a setter for a numeric member. The cast to T is not checked, so hi must fit the member's
// type: 255 for card_id, 0xFFFF for hw_rev.
template <typename T>
std::function<bool(const std::string&, Config&)> num(T Config::*field, unsigned long lo,
                                                      unsigned long hi) {
    // Captures by value, because the setter lives on in the static table long after field, lo and
    // hi have gone out of scope.
    return [=](const std::string& v, Config& c) {
        unsigned long x = 0;
        if (!number(v, lo, hi, &x)) return false;
        c.*field = static_cast<T>(x);
        return true;
    };
}

// An empty value is refused, so "--link=" is an error and an empty member keeps meaning that the
// option was not given.
std::function<bool(const std::string&, Config&)> text(std::string Config::*field) {
    return [=](const std::string& v, Config& c) {
        c.*field = v;
        return !v.empty();
    };
}

// The value is ignored here; parse_args has already refused one for options that take none.
std::function<bool(const std::string&, Config&)> flag(bool Config::*field) {
    return [=](const std::string&, Config& c) {
        c.*field = true;
        return true;
    };
}

// Makes a setter that appends, so repeating an option adds another fault instead of replacing the
// first. With hi = 0, the only parameter accepted is 0.
std::function<bool(const std::string&, Config&)> fault(std::vector<Fault> Config::*list,
                                                        bool allow_trigger, bool need_param,
                                                        unsigned long hi) {
    return [=](const std::string& v, Config& c) {
        // A fresh Fault for each call starts with param = -1, and it joins the list only after the
        // whole text has parsed.
        Fault f;
        if (!parse_fault(v, allow_trigger, need_param, hi, &f)) return false;
        (c.*list).push_back(f);
        return true;
    };
}

const std::vector<Option>& options() {
    // Built once, on the first call, and constant from then on, so parse_args can keep a pointer
    // to a row. RAM and work space stop at 0xFFFFFFFF / 128 = 33554431 units, which keeps their
    // size in bytes, at most 4294967168, within 32 bits.
    static const std::vector<Option> table = {
        {"link", true, text(&Config::link)},
        {"persist", false, flag(&Config::persist)},
        {"baud", true, num(&Config::baud, 1, 100000000)},
        {"delay", true, num(&Config::delay_ms, 0, 3600000)},
        {"slow", true, num(&Config::slow_ms, 0, 3600000)},
        {"report", true, text(&Config::report)},
        {"flash-out", true, text(&Config::flash_out)},
        {"idle-exit", true, num(&Config::idle_exit_ms, 0, 86400000)},
        {"verbose", false, flag(&Config::verbose)},
        {"card-id", true, num(&Config::card_id, 0, 255)},
        {"ram", true, num(&Config::ram_units, 0, 0xFFFFFFFFul / 128)},
        {"work-space", true, num(&Config::ws_units, 0, 0xFFFFFFFFul / 128)},
        {"loader-version", true,
         [](const std::string& v, Config& c) { return parse_version(v, c.loader_ver); }},
        {"hw-rev", true, num(&Config::hw_rev, 0, 0xFFFF)},
        {"flash-base", true, num(&Config::flash_base, 0, 0xFFFFFFFFul)},
        {"flash-size", true, num(&Config::flash_size, 0, 0x10000000)},
        {"form", true,
         [](const std::string& v, Config& c) {
             if (v == "auto") c.form = Form::Auto;
             else if (v == "records") c.form = Form::Records;
             else if (v == "image") c.form = Form::Image;
             else return false;
             return true;
         }},
        {"status-width", true, num(&Config::status_width, 1, 2)},
        {"exec-flag", false, flag(&Config::exec_flag)},
        {"trigger-omit", true,
         [](const std::string& v, Config& c) {
             unsigned long x = 0;
             // The range test comes first, so trigger_item sees only a parsed value and the cast
             // to WORD loses nothing.
             if (!number(v, 0, 0xFFFF, &x) || !trigger_item(x)) return false;
             c.trigger_omit.push_back(static_cast<WORD>(x));
             return true;
         }},
        {"ignore-triggers", true, num(&Config::ignore_triggers, 0, 0xFFFFFFFFul)},
        {"drop", true, fault(&Config::drop, true, false, 0)},
        {"corrupt", true, fault(&Config::corrupt, true, false, 0xFFFF)},
        {"noise", true, fault(&Config::noise, true, false, 65536)},
        {"status", true, fault(&Config::status, false, true, 0xFFFF)},
        {"wrong-ctl", true, fault(&Config::wrong_ctl, true, false, 0x1FFF)},
        {"stall", true, fault(&Config::stall, true, true, 3600000)},
        {"late", true, fault(&Config::late, true, true, 3600000)},
        {"lose", true, fault(&Config::lose, false, false, 0)},
    };
    return table;
}

}  // namespace

const char* kind_name(Kind k) { return KIND_NAMES[static_cast<int>(k)]; }

// Matches the whole name, with case, and leaves *k alone when nothing fits.
bool kind_from_name(const std::string& name, Kind* k) {
    for (int i = 0; i < KIND_COUNT; i++) {
        if (name == KIND_NAMES[i]) {
            *k = static_cast<Kind>(i);
            return true;
        }
    }
    return false;
}

// Compares against numbers the caller has counted; the selector keeps no count of its own. "crc:2"
// matches only when k is Crc and of_kind is 2, whatever the framed number is.
bool Selector::matches(unsigned number, Kind k, unsigned of_kind) const {
    switch (type) {
    // A trigger comes with number 0. The first test keeps it from matching a default Selector,
    // whose n is also 0.
    case Nth: return number != 0 && number == n;
    case EveryOfKind: return k == kind;
    case KthOfKind: return k == kind && of_kind == n;
    }
    return false;
}

// Applies the arguments from left to right, so a repeated single-value option keeps its last
// value. Help does not stop the loop: *help stays set even when a later argument is refused, so
// the caller can test it before the error text.
std::string parse_args(int argc, char** argv, Config& cfg, bool* help) {
    *help = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            *help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) return "unexpected argument '" + arg + "'";
        size_t eq = arg.find('=');
        // The prefix test above puts any equals sign at index 2 or later, so eq - 2 cannot wrap.
        // In "--baud=9600" eq is 6, which gives the four letters "baud" and the value from index
        // 7.
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Option* opt = nullptr;
        for (const Option& o : options()) {
            if (name == o.name) opt = &o;
        }
        if (opt == nullptr) return "unknown option '" + arg + "'";
        // Goes by the equals sign and not by the value's length, so "--persist=" is refused too.
        if (opt->takes_value != (eq != std::string::npos)) {
            return opt->takes_value ? "option --" + name + " needs a value (--" + name + "=...)"
                                    : "option --" + name + " takes no value";
        }
        std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (!opt->set(value, cfg)) return "bad value in '" + arg + "'";
    }
    if (cfg.flash_size == 0) return "--flash-size must be above 0";
    // The sum is made in 64 bits so that it cannot wrap. Base 0xFF800000 with size 0x800000 gives
    // exactly 0x100000000 and passes, its last byte being at 0xFFFFFFFF; one byte more is refused.
    if (static_cast<unsigned long long>(cfg.flash_base) + cfg.flash_size > 0x100000000ull) {
        return "the flash must end within 32-bit addresses";
    }
    return "";
}

// The defaults in brackets are typed by hand from Config, so a changed default or a new table row
// needs a change here as well.
const char* usage_text() {
    return "Usage: cardsim [OPTIONS]\n"
           "Plays a card on a pseudo-terminal: prints the slave's path as its first line,\n"
           "then answers cardup until the card is rebooted (every run with --persist).\n"
           "Numbers are decimal or 0x hex.\n"
           "\n"
           "Line and run:\n"
           "  --link=PATH            also make PATH a symlink to the slave (removed at exit)\n"
           "  --persist              serve run after run until SIGINT/SIGTERM\n"
           "  --baud=RATE            pace both directions at RATE bit/s, 10 bits a byte\n"
           "  --delay=MS             send every reply MS ms after its request arrived\n"
           "  --slow=MS              a busy card: it takes one request at a time (trigger,\n"
           "                         new request or repeat) and answers each MS ms after\n"
           "                         it got to it, so copies that wait are answered MS apart\n"
           "  --report=FILE          write a JSON report of the session(s)\n"
           "  --flash-out=FILE       write the programmed flash image\n"
           "  --idle-exit=MS         end (exit 3) after MS ms without a byte from the host\n"
           "  --verbose              one line per event on standard error\n"
           "  --help                 this text\n"
           "\n"
           "Card values (defaults in brackets):\n"
           "  --card-id=N            card identifier [4]\n"
           "  --ram=UNITS            total RAM in 128-byte units [0x1000]\n"
           "  --work-space=UNITS     work space in 128-byte units [32]\n"
           "  --loader-version=M.m.r loader version [1.0.0]\n"
           "  --hw-rev=N             hardware revision [2]\n"
           "  --flash-base=ADDR      lowest flash address [0]\n"
           "  --flash-size=BYTES     flash size [0x800000]\n"
           "  --form=auto|records|image  operation code form [auto]\n"
           "  --status-width=1|2     value bytes of every status item [2]\n"
           "  --exec-flag            answer the start request with a status flag item\n"
           "  --trigger-omit=IND     leave item IND out of the trigger answer (repeatable)\n"
           "\n"
           "Faults (repeatable). SEL is N (the N-th framed request), KIND (every request\n"
           "of that kind) or KIND:K (the K-th of that kind). KIND: load crc ws exec data\n"
           "erase program reboot other, and trigger for the reply faults.\n"
           "  --ignore-triggers=N    no answer to the first N trigger sequences\n"
           "  --drop=SEL             no reply to the selected requests\n"
           "  --corrupt=SEL[,OFFSET] flip the reply's byte at OFFSET [last byte]\n"
           "  --noise=SEL[,COUNT]    send COUNT noise bytes before the reply [16]\n"
           "  --status=SEL,CODE      answer the selected new requests with card status CODE\n"
           "  --wrong-ctl=SEL[,CODE] reply with control code CODE [14 for 3, else 3]\n"
           "  --stall=SEL,MS         after the reply, hold the host's output off for MS ms\n"
           "  --late=SEL,MS          answer the selected new requests MS ms late; copies\n"
           "                         that come meanwhile are answered right behind\n"
           "  --lose=SEL             lose the selected host frames on the line: the card\n"
           "                         never sees them (N counts every framed request sent,\n"
           "                         KIND:K the K-th copy of that kind)\n"
           "\n"
           "Exit status: 0 after the reboot answer or SIGINT/SIGTERM, 1 system failure,\n"
           "2 bad command line, 3 --idle-exit expired.\n";
}

}  // namespace cardsim
