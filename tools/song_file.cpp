// Song file reader: TOML tables to patch bytes, global bytes and speech texts, with lines.
#include "tools/song_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "player/module_validator.h"
#include "player/module_writer.h"
#include "synth/param_table.h"
#include "synth/params.h"
#include "tools/module_file.h"

namespace q7 {

namespace {

// The size limit readSongFile passes to readFileBytes: 4 MiB.
constexpr size_t kMaxSongFileSize = size_t(4) << 20;
// Source, amount and destination: the bytes readRoute appends for each route.
constexpr int kRouteBytes = 3;

// A leaf value of a table, with its dotted name and its key's position, used for messages and for
// sorting.
struct Entry {
  std::string name;
  const toml::node* node;
  toml::source_position where;  // of the key
};

// Describes a value's kind for messages; strings are called names, as users write choice names.
std::string typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a name";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number with a fraction";
    case toml::node_type::boolean:
      return "true/false";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// Every leaf under a table as a dotted name, in file order. Keys in `special` at the top
// level are left out for the caller.
void flatten(const toml::table& table, const std::string& prefix,
             const std::vector<std::string>& special, std::vector<Entry>& out) {
  // Nested tables prefix their key and a dot, so a table filter1 holding cutoff gives the entry
  // filter1.cutoff; special keys are skipped only at the top level, since the recursive call
  // passes none.
  for (auto&& [key, node] : table) {
    const std::string name = prefix + std::string(key.str());
    if (prefix.empty() && std::find(special.begin(), special.end(), name) != special.end()) {
      continue;
    }
    if (const toml::table* sub = node.as_table()) {
      flatten(*sub, name + ".", {}, out);
    } else {
      out.push_back({name, &node, key.source().begin});
    }
  }
  // Sorting by the key's line and column puts entries in file order, so readers report the first
  // problem in the file first; the sort runs again at each level of recursion over the whole list.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.where.line != b.where.line ? a.where.line < b.where.line
                                        : a.where.column < b.where.column;
  });
}

// routableOnly keeps just the parameters a route may lead to, for suggestions about destinations.
std::vector<std::string> namesOf(const std::vector<ParamInfo>& table, bool routableOnly) {
  std::vector<std::string> names;
  for (const ParamInfo& p : table) {
    if (!routableOnly || p.routable) names.push_back(p.name);
  }
  return names;
}

// Empty when closestName finds nothing close, so callers can always append it.
std::string suggestion(std::string_view unknown, const std::vector<std::string>& known) {
  if (auto best = closestName(unknown, known)) return "; did you mean \"" + *best + "\"?";
  return "";
}

// One value that a parameter was given, with the choice name when it was given by name.
struct Setting {
  uint8_t value;
  // Empty when the value was given as an integer; booleans give on or off.
  std::string choiceName;
};

// Writes every parameter of the table into bytes: the value set, else its default; a
// selector's choice name (set or default) may imply the default of a neighbour.
void fillParams(const std::vector<ParamInfo>& table, const std::map<std::string, Setting>& set,
                std::vector<uint8_t>& bytes) {
  for (const ParamInfo& p : table) {
    const auto it = set.find(p.name);
    bytes[p.index] = it != set.end() ? it->second.value : p.defaultValue;
  }
  for (const ParamInfo& p : table) {
    if (p.choices.empty()) continue;
    std::string chosen;
    if (const auto it = set.find(p.name); it != set.end()) {
      chosen = it->second.choiceName;
    } else {
      for (const ParamChoice& c : p.choices) {
        if (c.value == p.defaultValue) {
          chosen = c.name;
          break;
        }
      }
    }
    // The group is the name up to and including its last dot: filter1.cutoff gives filter1. and
    // cutoff. A name without a dot gives an empty group, because npos plus one wraps to 0.
    const std::string group = p.name.substr(0, p.name.rfind('.') + 1);
    const std::string part = p.name.substr(group.size());
    for (const ImpliedDefault& d : impliedDefaults()) {
      if (d.selector != part || d.choice != chosen) continue;
      const std::string target = group + d.target;
      // A target the file set keeps its own value.
      if (set.count(target)) continue;
      for (const ParamInfo& t : table) {
        if (t.name == target) bytes[t.index] = d.value;
      }
    }
  }
}

// A route's keys as found in its table.
struct RouteKeys {
  // Each stays null until routeKeys finds its key, which is how a missing one is detected.
  const toml::node* source = nullptr;
  const toml::node* amount = nullptr;
  const toml::node* dest = nullptr;
};

// The route source names, for the message about an unknown one.
struct RouteSourceNames {
  std::vector<std::string> names;
  std::string list;  // "velocity, cc1, ..."
};

// Reads the parsed TOML tree into out_ section by section, stopping at the first problem, whose
// message fail stores in error_ with the file path and line.
class SongReader {
 public:
  SongReader(const std::string& path, SongFile& out, std::string& error)
      : path_(path), out_(out), error_(error) {}

  bool read(const toml::table& root) {
    // Every top-level key is checked first, so an unknown section is reported before the contents
    // of the known ones.
    for (auto&& [key, node] : root) {
      const std::string_view k = key.str();
      if (k != "song" && k != "global" && k != "patch" && k != "speech") {
        return fail(key.source().begin,
                    "unknown section \"" + std::string(k) +
                        "\"; a song file has [song], [global], [[patch]] and [speech]" +
                        suggestion(k, {"song", "global", "patch", "speech"}));
      }
    }
    // A reader that fails leaves out_ partly filled.
    if (!readSong(root)) return false;
    if (!readGlobal(root)) return false;
    if (!readPatches(root)) return false;
    return readSpeech(root);
  }

 private:
  bool fail(const toml::source_position& where, const std::string& message) {
    error_ = path_ + ":" + std::to_string(where.line) + ": " + message;
    return false;
  }
  bool fail(const toml::node& node, const std::string& message) {
    return fail(node.source().begin, message);
  }
  // For problems with no node to point at, such as a missing [song].
  bool failNoLine(const std::string& message) {
    error_ = path_ + ": " + message;
    return false;
  }

  // A banner line: the console prints it as it stands, so printable ASCII, and short.
  bool readBannerText(const Entry& e, std::string& to) {
    const auto* s = e.node->as_string();
    // A value that is not a string, or is too long, fails with the same message as a non-printable
    // one.
    bool printable = s != nullptr && s->get().size() <= kMaxBannerText;
    if (printable) {
      // Only characters from space to tilde pass, so tabs, newlines and any non-ASCII byte are
      // refused.
      for (char c : s->get()) printable = printable && c >= ' ' && c <= '~';
    }
    if (!printable) {
      return fail(*e.node, e.name + " takes a text of at most " + std::to_string(kMaxBannerText) +
                               " printable ASCII characters, e.g. \"Seven Wires\"");
    }
    to = s->get();
    return true;
  }

  // Requires [song] with a midi key; title, credits and ticks_per_quarter are optional, and any
  // other key fails with a suggestion.
  bool readSong(const toml::table& root) {
    const toml::node* song = root.get("song");
    if (song == nullptr) {
      return failNoLine("no [song] section; it names the MIDI file: [song] midi = \"tune.mid\"");
    }
    const toml::table* table = song->as_table();
    if (table == nullptr) return fail(*song, "\"song\" must be a table: [song]");
    std::vector<Entry> entries;
    flatten(*table, "", {}, entries);
    for (const Entry& e : entries) {
      if (e.name == "midi") {
        const auto* s = e.node->as_string();
        if (s == nullptr || s->get().empty()) {
          return fail(*e.node, "midi takes the MIDI file's path as a text, e.g. \"tune.mid\"");
        }
        std::filesystem::path midi(s->get());
        // A relative MIDI path is taken from the song file's folder, not the working directory:
        // song/a.toml with midi = "tune.mid" gives song/tune.mid.
        if (midi.is_relative()) midi = std::filesystem::path(path_).parent_path() / midi;
        out_.midiPath = midi.string();
      } else if (e.name == "ticks_per_quarter") {
        const auto* i = e.node->as_integer();
        // The range is checked on the 64-bit integer before the cast to 32 bits.
        if (i == nullptr || i->get() < 1 || i->get() > int64_t(kMaxTicksPerQuarter)) {
          return fail(*e.node, "ticks_per_quarter takes an integer from 1 to " +
                                   std::to_string(kMaxTicksPerQuarter));
        }
        out_.ticksPerQuarter = static_cast<uint32_t>(i->get());
      } else if (e.name == "title" || e.name == "credits") {
        if (!readBannerText(e, e.name == "title" ? out_.title : out_.credits)) return false;
      } else {
        return fail(e.where, "unknown key \"" + e.name +
                                 "\" in [song]; it takes midi, ticks_per_quarter, title and "
                                 "credits" +
                                 suggestion(e.name, {"midi", "ticks_per_quarter", "title",
                                                     "credits"}));
      }
    }
    // Catches a [song] table with no midi key at all; an empty midi text has already failed above.
    if (out_.midiPath.empty()) {
      return fail(song->source().begin, "[song] names no MIDI file: add midi = \"tune.mid\"");
    }
    return true;
  }

  // Converts one value to its byte: integers in range, choice names, booleans for switches.
  bool toByte(const ParamInfo& p, const Entry& e, Setting& s) {
    const toml::node& node = *e.node;
    const std::string takes =
        p.choices.empty()
            ? "an integer from " + std::to_string(p.min) + " to " + std::to_string(p.max)
            : "one of " + p.choiceList() + " (or an integer from " + std::to_string(p.min) +
                  " to " + std::to_string(p.max) + (p.isSwitch() ? ", or false/true)" : ")");
    if (const auto* i = node.as_integer()) {
      const int64_t v = i->get();
      if (v < p.min || v > p.max) {
        return fail(node, "value " + std::to_string(v) + " is out of range for " + p.name +
                              "; it takes " + takes);
      }
      s = {static_cast<uint8_t>(v), ""};
      return true;
    }
    if (const auto* str = node.as_string()) {
      if (p.choices.empty()) {
        return fail(node, p.name + " takes " + takes + ", not the name \"" + str->get() + "\"");
      }
      const ParamChoice* c = p.choice(str->get());
      if (c == nullptr) {
        std::vector<std::string> names;
        for (const ParamChoice& choice : p.choices) names.push_back(choice.name);
        return fail(node, "unknown selector name \"" + str->get() + "\" for " + p.name +
                              "; choose one of " + p.choiceList() + suggestion(str->get(), names));
      }
      s = {c->value, c->name};
      return true;
    }
    // A boolean on a parameter that is not a switch falls through to the type message.
    if (const auto* b = node.as_boolean(); b != nullptr && p.isSwitch()) {
      s = {static_cast<uint8_t>(b->get() ? 1 : 0), b->get() ? "on" : "off"};
      return true;
    }
    return fail(node, p.name + " takes " + takes + ", not " + typeName(node));
  }

  // Sets bytes from the entries by the table; `section` names the table in messages.
  bool readParams(const std::vector<Entry>& entries, const std::vector<ParamInfo>& table,
                  const std::string& section, std::vector<uint8_t>& bytes) {
    std::map<std::string, Setting> set;
    for (const Entry& e : entries) {
      const ParamInfo* p = nullptr;
      for (const ParamInfo& candidate : table) {
        if (candidate.name == e.name) p = &candidate;
      }
      if (p == nullptr) {
        // An unknown name fails with the nearest known name, if there is one.
        return fail(e.where, "unknown parameter \"" + e.name + "\" in " + section +
                                 suggestion(e.name, namesOf(table, false)) +
                                 " (q7 patch-names lists them all)");
      }
      Setting s{};
      if (!toByte(*p, e, s)) return false;
      set[p->name] = s;
    }
    // Writes every byte, so parameters the file leaves out get their defaults.
    fillParams(table, set, bytes);
    return true;
  }

  // The global block starts at its defaults, so a file without [global] still yields a full block.
  bool readGlobal(const toml::table& root) {
    out_.globalParams = defaultGlobalParams();
    const toml::node* global = root.get("global");
    if (global == nullptr) return true;
    const toml::table* table = global->as_table();
    if (table == nullptr) return fail(*global, "\"global\" must be a table: [global]");
    std::vector<Entry> entries;
    flatten(*table, "", {}, entries);
    return readParams(entries, globalParams(), "[global]", out_.globalParams);
  }

  // Checks the list as a whole before any route, then builds the source names and their comma list
  // once for the messages of every route.
  bool readRoutes(const toml::node& node, const std::string& section,
                  std::vector<uint8_t>& routes) {
    const toml::array* list = node.as_array();
    if (list == nullptr) {
      return fail(node,
                  "routes takes a list: routes = [ { source = \"lfo1\", amount = 80, "
                  "dest = \"filter1.cutoff\" } ]");
    }
    // The count is checked before any route is read, so an over-long list fails on its own node.
    if (list->size() > size_t(kMaxPatchRoutes)) {
      return fail(node, "a patch holds at most " + std::to_string(kMaxPatchRoutes) +
                            " routes; this one has " + std::to_string(list->size()));
    }
    RouteSourceNames sources;
    for (const RouteSource& s : routeSources()) sources.names.push_back(s.name);
    for (const std::string& s : sources.names) {
      sources.list += (sources.list.empty() ? "" : ", ") + s;
    }
    for (const toml::node& item : *list) {
      if (!readRoute(item, section, sources, routes)) return false;
    }
    return true;
  }

  // Appends the route's three bytes: source, amount, destination.
  bool readRoute(const toml::node& item, const std::string& section,
                 const RouteSourceNames& sources, std::vector<uint8_t>& routes) {
    // Each helper reports its own failure through fail, so a null or false here only stops the
    // reading.
    RouteKeys keys;
    if (!routeKeys(item, section, keys)) return false;
    const RouteSource* s = routeSource(*keys.source, sources);
    if (s == nullptr) return false;
    const auto* a = keys.amount->as_integer();
    // Limited to 0 to 127, so the cast below keeps the value.
    if (a == nullptr || a->get() < 0 || a->get() > 127) {
      return fail(*keys.amount,
                  "a route's amount takes an integer from 0 to 127 (64 no effect, "
                  "above 64 adds, below 64 subtracts)");
    }
    const ParamInfo* d = routeDestination(*keys.dest);
    if (d == nullptr) return false;
    // Order: source, amount, destination index; readPatches divides the total by three for the
    // route count.
    routes.push_back(s->value);
    routes.push_back(static_cast<uint8_t>(a->get()));
    routes.push_back(static_cast<uint8_t>(d->index));
    return true;
  }

  // Finds the route table's keys; fails on an unknown one or a missing one.
  bool routeKeys(const toml::node& item, const std::string& section, RouteKeys& keys) {
    const toml::table* route = item.as_table();
    if (route == nullptr) {
      return fail(item, "each route is a table: { source = ..., amount = ..., dest = ... }");
    }
    // An unknown key fails as soon as it is met; missing keys are reported after the loop, naming
    // the first missing of source, amount, dest.
    for (auto&& [key, value] : *route) {
      const std::string_view k = key.str();
      if (k == "source") {
        keys.source = &value;
      } else if (k == "amount") {
        keys.amount = &value;
      } else if (k == "dest") {
        keys.dest = &value;
      } else {
        return fail(key.source().begin, "unknown key \"" + std::string(k) + "\" in a route of " +
                                            section + "; a route has source, amount and dest" +
                                            suggestion(k, {"source", "amount", "dest"}));
      }
    }
    if (keys.source == nullptr || keys.amount == nullptr || keys.dest == nullptr) {
      return fail(item, std::string("the route lacks its ") +
                            (keys.source == nullptr   ? "source"
                             : keys.amount == nullptr ? "amount"
                                                      : "dest") +
                            "; a route has source, amount and dest");
    }
    return true;
  }

  // Null once an unknown source has been reported.
  const RouteSource* routeSource(const toml::node& source, const RouteSourceNames& sources) {
    const auto* sourceName = source.as_string();
    // A source that is not a string fails like an unknown name and is described by its type.
    const RouteSource* s = sourceName ? findRouteSource(sourceName->get()) : nullptr;
    if (s == nullptr) {
      const std::string given = sourceName ? "\"" + sourceName->get() + "\"" : typeName(source);
      fail(source, "unknown route source " + given + "; choose one of " + sources.list +
                       (sourceName ? suggestion(sourceName->get(), sources.names) : ""));
    }
    return s;
  }

  // Null once a destination that is unknown or not routable has been reported.
  const ParamInfo* routeDestination(const toml::node& dest) {
    const auto* destName = dest.as_string();
    const ParamInfo* d = destName ? findPatchParam(destName->get()) : nullptr;
    // A parameter that exists but is not routable gets the same message as an unknown name;
    // suggestions come only from routable names.
    if (d == nullptr || !d->routable) {
      const std::string given = destName ? "\"" + destName->get() + "\"" : typeName(dest);
      fail(dest, "unknown route destination " + given +
                     "; a route leads to a patch parameter other than polyphony" +
                     (destName ? suggestion(destName->get(), namesOf(patchParams(), true)) : ""));
      return nullptr;
    }
    return d;
  }

  // Builds each patch as a header of kPatchHeaderSize bytes holding the parameters and the route
  // count, followed by three bytes per route.
  bool readPatches(const toml::table& root) {
    const toml::node* node = root.get("patch");
    if (node == nullptr) return true;
    const toml::array* list = node->as_array();
    // is_array_of_tables lets the loop dereference as_table without a check.
    if (list == nullptr || !list->is_array_of_tables()) {
      return fail(*node, "patches are written as [[patch]] tables");
    }
    // Remembers the line of each program's key so a duplicate can point at the first.
    std::map<int, int> lineOfProgram;
    for (const toml::node& item : *list) {
      const toml::table& table = *item.as_table();
      SongPatch patch;
      const toml::node* program = table.get("program");
      if (program == nullptr) {
        return fail(table,
                    "the [[patch]] has no program number: add program = 0 (the MIDI "
                    "program change value 0..127 it answers)");
      }
      const auto* p = program->as_integer();
      if (p == nullptr || p->get() < 0 || p->get() > kMaxProgram) {
        return fail(*program,
                    "program takes an integer from 0 to 127 (the program change's "
                    "data byte; a sequencer's program 1 is 0 here)");
      }
      patch.program = static_cast<int>(p->get());
      if (const auto it = lineOfProgram.find(patch.program); it != lineOfProgram.end()) {
        return fail(*program, "program " + std::to_string(patch.program) +
                                  " already has a [[patch]] (line " + std::to_string(it->second) +
                                  ")");
      }
      // The line of the program key, used only in the duplicate message.
      lineOfProgram[patch.program] = static_cast<int>(program->source().begin.line);
      if (const toml::node* name = table.get("name")) {
        const auto* s = name->as_string();
        if (s == nullptr) return fail(*name, "name takes a text label, e.g. name = \"bass\"");
        patch.name = s->get();
      }
      const std::string section = "the [[patch]] for program " + std::to_string(patch.program) +
                                  (patch.name.empty() ? "" : " (\"" + patch.name + "\")");

      patch.bytes.assign(kPatchHeaderSize, 0);
      std::vector<Entry> entries;
      // program, name and routes are read separately, so they are kept out of the parameter
      // entries.
      flatten(table, "", {"program", "name", "routes"}, entries);
      if (!readParams(entries, patchParams(), section, patch.bytes)) return false;
      std::vector<uint8_t> routes;
      if (const toml::node* r = table.get("routes")) {
        if (!readRoutes(*r, section, routes)) return false;
      }
      // Example: two routes give 6 bytes, so the count byte is 2; readRoutes has already capped
      // the count at kMaxPatchRoutes.
      patch.bytes[kPatchRouteCount] = static_cast<uint8_t>(routes.size() / kRouteBytes);
      patch.bytes.insert(patch.bytes.end(), routes.begin(), routes.end());
      out_.patches.push_back(std::move(patch));
    }
    return true;
  }

  // Collects every text in file order; the message below ties their number to controller 4's
  // values.
  bool readSpeech(const toml::table& root) {
    const toml::node* node = root.get("speech");
    if (node == nullptr) return true;
    const toml::table* table = node->as_table();
    if (table == nullptr) return fail(*node, "\"speech\" must be a table: [speech]");
    for (auto&& [key, value] : *table) {
      if (key.str() != "texts") {
        return fail(key.source().begin, "unknown key \"" + std::string(key.str()) +
                                            "\" in [speech]; it takes texts = [\"...\"]");
      }
      const toml::array* texts = value.as_array();
      if (texts == nullptr) return fail(value, "texts takes a list of texts: texts = [\"...\"]");
      for (const toml::node& t : *texts) {
        const auto* s = t.as_string();
        if (s == nullptr) return fail(t, "each speech text is a text in double quotes");
        // Checked before the push, so the list never grows past kMaxSongTexts.
        if (out_.speechTexts.size() == kMaxSongTexts) {
          return fail(t, "at most " + std::to_string(kMaxSongTexts) +
                             " speech texts can be selected (controller 4 values 0 to 62)");
        }
        // Refused because the size count below allows one terminating byte per text.
        if (s->get().find('\0') != std::string::npos) {
          return fail(t, "a speech text cannot hold a NUL character");
        }
        out_.speechTexts.push_back(s->get());
      }
    }
    // Space the texts take in the module: 4 bytes for the count and, per text, 4 bytes plus its
    // characters plus one. Example: "hi" and "yo" need 4 + 7 + 7 = 18 bytes.
    size_t bytes = 4;  // the text count
    for (const std::string& t : out_.speechTexts) bytes += 4 + t.size() + 1;
    // An empty list is not checked against the limit.
    if (!out_.speechTexts.empty() && bytes > kMaxSpeechBlockSize) {
      return fail(*node, "the speech texts need " + std::to_string(bytes) +
                             " bytes in the module; at most " +
                             std::to_string(kMaxSpeechBlockSize) + " fit");
    }
    return true;
  }

  const std::string& path_;
  SongFile& out_;
  std::string& error_;
};

}  // namespace

// Linear search returning the first match; readPatches keeps programs distinct, so there is at
// most one.
const SongPatch* SongFile::patchFor(int program) const {
  for (const SongPatch& p : patches) {
    if (p.program == program) return &p;
  }
  return nullptr;
}

// The header zeroed, then every patch parameter at its default; buildPatches fills unbound
// programs with it.
std::vector<uint8_t> defaultPatch() {
  std::vector<uint8_t> bytes(kPatchHeaderSize, 0);
  fillParams(patchParams(), {}, bytes);
  return bytes;
}

// kGlobalBlockSize bytes with every global parameter at its default; readGlobal starts from this.
std::vector<uint8_t> defaultGlobalParams() {
  std::vector<uint8_t> bytes(kGlobalBlockSize, 0);
  fillParams(globalParams(), {}, bytes);
  return bytes;
}

bool parseSongFile(std::string_view text, const std::string& path, SongFile& out,
                   std::string& error) {
  // out is reset even when parsing fails, so no value from an earlier file survives.
  out = SongFile{};
  out.path = path;
  try {
    // Syntax errors arrive as toml::parse_error; their position gives the line for a message in
    // the same path:line: form SongReader uses.
    const toml::table root = toml::parse(text, path);
    return SongReader(path, out, error).read(root);
  } catch (const toml::parse_error& e) {
    error =
        path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
}

bool readSongFile(const std::string& path, SongFile& out, std::string& error) {
  std::vector<uint8_t> bytes;
  // The size limit applies while reading, before any parsing.
  if (!readFileBytes(path, kMaxSongFileSize, bytes, error)) return false;
  const std::string text(bytes.begin(), bytes.end());
  return parseSongFile(text, path, out, error);
}

}  // namespace q7
