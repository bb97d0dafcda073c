#pragma once
// Two files of one configuration name: the first by path is the configuration that scheduled and
// resumed runs find by that name, and each trigger takes an interface from the first file that
// holds it (interface_lookup.hpp). What that leaves out of a later file is told as it appears.

#include <string>

#include "loading/interface_lookup.hpp"
#include "loading/shown_texts.hpp"

namespace corvane::loading {

// The warning of one file left out, naming it, the first file of its name and what of it never
// runs or runs from another file.
std::string left_out_text(const LeftOutFile& file);

// The files of the process's loaded configurations (the registry's lookup) that the rule leaves
// something out of, reported as they appear: each warning that was not shown at the last report
// is logged, target corvane_configs, with the fields `config`, `file`, `first` and `left_out`
// (a JSON array of texts, one per item left out: "the schedule of `weekly`" for each
// schedule, then "`orders`, run from a.yaml for WebSocket frames" for each interface taken; the
// message is cut in the log past its length bound, the list never is). `corvane
// server` reports at start and after every change of the configurations, `corvane cli` once.
class LeftOutReport {
 public:
  void report();

 private:
  ShownTexts shown_;
};

}  // namespace corvane::loading
