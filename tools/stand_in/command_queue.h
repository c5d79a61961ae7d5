// The main agent's side of the command-queue directory: takes (reads, then removes) the command
// files the plug-in writes there.
//
// The plug-in creates each file in place under its final name and writes it in one or more
// writes, so a file seen in the directory may still be growing. A command file is one JSON
// object, and no proper prefix of an object's text is a whole JSON document: a file is therefore
// taken as soon as its bytes parse as one whole object, and never before. A file that does not
// (a writer that died half-way, or bytes that are no command at all) is taken as incomplete once
// it has stayed unchanged for the quiet period, so that it does not block the directory forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quelby::standin {

struct CommandFile {
  std::string name;      // the file's name in the directory
  std::string content;   // its bytes (at most kMaxCommandFileBytes of them)
  bool complete = true;  // false: taken after the quiet period without parsing as one object
};

class CommandQueueReader {
 public:
  using Clock = std::chrono::steady_clock;
  // Larger files are not read whole; they are taken as incomplete once quiet.
  static constexpr std::size_t kMaxCommandFileBytes = 64u << 20;

  CommandQueueReader(std::string dir, std::chrono::milliseconds quiet);

  // Takes every file of the directory that is ready at `now`, in ascending name order (the
  // names begin with the time they were written). Files it cannot remove are still returned
  // once, not again.
  std::vector<CommandFile> take(Clock::time_point now);

 private:
  // What a file not yet taken looked like, and since when.
  struct Seen {
    std::uintmax_t size = 0;
    std::int64_t mtimeNs = 0;
    Clock::time_point since;
  };

  std::string dir_;
  std::chrono::milliseconds quiet_;
  std::map<std::string, Seen> waiting_;  // by name; only files present at the last take
  std::set<std::string> unremovable_;    // taken once already; present at the last take
};

}  // namespace quelby::standin
