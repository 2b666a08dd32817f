// kespack status: a patch root as kespatch-server would load it.
#pragma once

#include <filesystem>
#include <iosfwd>

namespace pack {

// Prints the patches with their files and sizes, the notice, every problem the server's
// loader reports and what an interrupted publish left behind; as one JSON object when
// json. Returns 0 when the root holds no problem, 1 otherwise.
int Status(const std::filesystem::path& root, bool json, std::ostream& out, std::ostream& err);

}  // namespace pack
