// kespack status: a patch root as kespatch-server would load it.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

namespace pack {

// Prints the patches with their files and sizes, whether each is signed, the notice,
// every problem the server's loader reports, every problem a keyed client would meet
// (CheckPatchSigning on each signed patch, with publicKey's signature check when given;
// an unsigned patch after a signed one) and what an interrupted publish left behind; as
// one JSON object when json. Names are shown converted from code page 949 (escaped where
// they do not convert or are not safe text); JSON adds each name's bytes in hex. Returns
// 0 when the root holds no problem, 1 otherwise.
int Status(const std::filesystem::path& root, const std::optional<std::filesystem::path>& publicKey, bool json,
           std::ostream& out, std::ostream& err);

}  // namespace pack
