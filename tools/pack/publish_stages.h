// The stages of kespack publish (publish.cpp runs them in order; the planning of the
// patch's names is in publish_plan.cpp). Each stage returns the text that stops the
// publish, one refusal per line, or an empty text to go on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "package.h"
#include "protocol/removal_list.h"
#include "publish.h"

namespace pack {

// A plain file to put into the patch, checked.
struct Plain {
  std::filesystem::path path;
  std::string name;  // code page 949
};

// What the stages agree on about the patch being published.
struct PublishPlan {
  std::string noticeText;  // code page 949, as the client shows it
  bool hasPatch = false;
  int32_t number = 0;          // of the new patch (0 when only the notice changes)
  int32_t previous = 0;        // the root's patch before it, which it follows
  std::vector<Entry> entries;  // of the package
  std::string packageName;     // code page 949
  std::vector<Plain> plains;
  std::string removalList;  // the text of protocol::kRemovalListName, empty for none
  size_t removals = 0;
};

// The request's own consistency, before anything is read.
std::string ValidateRequest(const PublishRequest& request);

// The number, the package's records, the plain files and the removal list, with every
// rule a client's install needs of their names, checked against the root's earlier
// patches and the --since tree. Lists changes on out and notes on err.
std::string PlanNames(const PublishRequest& request, PublishPlan& plan, std::ostream& out, std::ostream& err);

}  // namespace pack
