// The installer's name rule is the protocol's (protocol/name_rule.h), kept under its old
// name for the client's code.
#pragma once

#include "protocol/name_rule.h"

namespace install {

using protocol::IsSafeRelativePath;

}  // namespace install
