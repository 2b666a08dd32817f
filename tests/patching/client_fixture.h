// The fixture of the patch client's tests: a fresh message catalogue, a temporary game
// folder as the working folder, the scripted user interface, and the pump's side of the
// client's receive ring.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "patching/patch_client.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "ui/message_catalogue.h"

class ClientFixture : public testing::Test {
 protected:
  void SetUp() override {
    TheCatalogue().Clear();
    FillMessageCatalogue();
  }

  // Puts a whole packet into the client's receive ring, as the pump would.
  static void Queue(PatchClient& client, const std::vector<uint8_t>& bytes) {
    client.Stream().ReceiveRing().Write(static_cast<int>(bytes.size()), bytes.data());
  }

  // The first byte waiting in the receive ring (0xEE when it is empty).
  static uint8_t Head(PatchClient& client) {
    uint8_t b = 0xEE;
    client.Stream().ReceiveRing().Peek(1, &b);
    return b;
  }

  TempFolder folder;
  ScriptedUi ui;
};
