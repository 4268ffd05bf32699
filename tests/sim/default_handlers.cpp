// The request forms the simulated machine answers by default: one table entry
// per form. Tests put their own entries in front with SimMachine::on.
#include <algorithm>
#include <regex>
#include <string>

#include "base/text.h"
#include "sim/sim_machine.h"

namespace brimal::sim {

namespace {

// Reads the station number from capture group 1, where every station pattern below puts it.
int stationOf(const std::smatch& m) { return std::stoi(m[1].str()); }

bool hasStation(const SimState& s, int id) {
  return std::any_of(s.stations.begin(), s.stations.end(), [&](const SimStation& st) { return st.id == id; });
}

// For example, station 1 enabled at "1080x2400" and station 2 disabled at "720x1280" give
// "stations=1:phone1:1:1080x2400;2:phone2:0:720x1280".
std::string stationList(const SimState& s) {
  std::string out = "stations=";
  for (std::size_t i = 0; i < s.stations.size(); ++i) {
    const SimStation& st = s.stations[i];
    if (i > 0) out += ";";
    out += strformat("%d:phone%d:%d:%s", st.id, st.id, st.enabled ? 1 : 0, st.res.c_str());
  }
  return out;
}

// The station command texts with their exact number formats: two decimals for
// positions, three for the move and the slide's factor, integers for times and
// counts; a slide carries as many control-point pairs as it announces.
bool wellFormedCommand(const std::string& text) {
  // f2 accepts "540.00" or "-1.50" but rejects "540" and "540.0"; f3 works the same way with three
  // decimals.
  static const std::string f2 = R"(-?\d+\.\d{2})";
  static const std::string f3 = R"(-?\d+\.\d{3})";
  static const std::regex plain("DOWN|UP|HOME|STATE");
  static const std::regex tap("TAP " + f2 + " " + f2 + R"( \d+)");
  static const std::regex multitap("MULTITAP " + f2 + " " + f2 + R"( \d+ \d+ \d+)");
  static const std::regex move("AMOVE " + f3 + " " + f3 + R"( \d+)");
  // Group 1 is the announced count of control points and group 2 holds every trailing value, each
  // with its leading space. For example, "SLIDE2 0.00 0.00 10.00 10.00 300 1 0.500 2 1.00 2.00
  // 3.00 4.00" has count 2 and four trailing values.
  static const std::regex slide("SLIDE2(?: " + f2 + R"(){4} \d+ [0-3] )" + f3 + R"( (\d+)((?: )" + f2 + ")*)");
  std::smatch m;
  if (std::regex_match(text, m, slide)) {
    const std::string points = m[2].str();
    // Each trailing value has exactly one space before it, so counting spaces counts values. In
    // the example, 4 equals 2 × 2, so it passes.
    const auto values = static_cast<std::size_t>(std::count(points.begin(), points.end(), ' '));
    return values == 2 * static_cast<std::size_t>(std::stoul(m[1].str()));
  }
  return std::regex_match(text, plain) || std::regex_match(text, tap) || std::regex_match(text, multitap) ||
         std::regex_match(text, move);
}

}  // namespace

// Built once and shared by every SimMachine, each of which compiles the patterns into its own
// list. Entries are tried in order and the first full match wins, so the valid "NAME SET" form
// must stay ahead of the catch-all that answers ERR BAD NAME.
const std::vector<HandlerEntry>& defaultHandlers() {
  static const std::vector<HandlerEntry> table = {
      {"DEVICE INFO",
       [](SimState& s, const std::smatch&) {
         return Reply::ok("id=" + s.id + (s.name.empty() ? "" : " name=" + s.name) + " fw=1.0");
       }},
      {"STATION LIST", [](SimState& s, const std::smatch&) { return Reply::ok(stationList(s)); }},
      {R"(STATION INFO (-?\d+))",
       [](SimState& s, const std::smatch& m) {
         int id = stationOf(m);
         for (const SimStation& st : s.stations) {
           if (st.id == id) {
             return Reply::ok(strformat("res=%s xy=%d z=%d", st.res.c_str(), st.xy ? 1 : 0, st.z ? 1 : 0));
           }
         }
         return Reply::answer("ERR NO STATION");
       }},
      {R"(STATION (\d+) LOCK KEEP)",
       [](SimState& s, const std::smatch& m) {
         // KEEP succeeds only for a station that a LOCK 30000 before it has locked and no UNLOCK
         // has freed.
         return s.locked.count(stationOf(m)) ? Reply::ok() : Reply::answer("ERR NOT LOCKED");
       }},
      {R"(STATION (\d+) LOCK 30000)",
       [](SimState& s, const std::smatch& m) {
         s.locked.insert(stationOf(m));
         return Reply::ok();
       }},
      {R"(STATION (\d+) UNLOCK)",
       [](SimState& s, const std::smatch& m) {
         s.locked.erase(stationOf(m));
         return Reply::ok();
       }},
      {R"(STATION (\d+) XLOCK ACQUIRE (\d+) (\d+))",
       [](SimState& s, const std::smatch& m) {
         int st = stationOf(m);
         auto held = s.xlocks.find(st);
         // The token is the third number and the second is not checked. Acquiring again with the
         // same token succeeds; a different token while the lock is held gets ERR BUSY.
         if (held != s.xlocks.end() && held->second != m[3].str()) return Reply::answer("ERR BUSY");
         s.xlocks[st] = m[3].str();
         return Reply::ok();
       }},
      {R"(STATION (\d+) XLOCK RELEASE (\S+))",
       [](SimState& s, const std::smatch& m) {
         int st = stationOf(m);
         auto held = s.xlocks.find(st);
         // Only the token that holds the lock releases it; an unheld station also answers ERR
         // TOKEN.
         if (held == s.xlocks.end() || held->second != m[2].str()) return Reply::answer("ERR TOKEN");
         s.xlocks.erase(held);
         return Reply::ok();
       }},
      {R"(STATION (\d+) XDO (\S+) (.+))",
       [](SimState& s, const std::smatch& m) {
         auto held = s.xlocks.find(stationOf(m));
         if (held == s.xlocks.end() || held->second != m[2].str()) return Reply::answer("ERR TOKEN");
         // The token is checked before the wrapped command, so a bad token answers ERR TOKEN even
         // when the command is also malformed.
         return wellFormedCommand(m[3].str()) ? Reply::ok() : Reply::answer("ERR SYNTAX");
       }},
      {R"(STATION (\d+) (TAP|MULTITAP|SLIDE2|AMOVE|DOWN|UP|HOME|STATE)( .*)?)",
       [](SimState& s, const std::smatch& m) {
         // m[3] keeps its leading space, so joining the two groups rebuilds the plain command
         // text. Station 0 is accepted even though no station has that id.
         if (!wellFormedCommand(m[2].str() + m[3].str())) return Reply::answer("ERR SYNTAX");
         return hasStation(s, stationOf(m)) || stationOf(m) == 0 ? Reply::ok() : Reply::answer("ERR NO STATION");
       }},
      {"NAME SET ([A-Za-z0-9_-]{1,20})",
       [](SimState& s, const std::smatch& m) {
         s.name = m[1].str();
         return Reply::ok();
       }},
      {"NAME SET .*", [](SimState&, const std::smatch&) { return Reply::answer("ERR BAD NAME"); }},
      {"USB RELEASE", [](SimState&, const std::smatch&) { return Reply::ok(); }},
  };
  return table;
}

}  // namespace brimal::sim
