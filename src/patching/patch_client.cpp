// The patch client object, the patch loop, the end of the patch list, notices, the finish
// with the notice dialog and the game launch, and the patch state file.
#include "patching/patch_client.h"

#include <cstdio>
#include <cstring>

#include "ui/control_ids.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/run_flag.h"
#include "ui/trace.h"
#include "net/socket_api.h"
#include "install/safe_path.h"
#include "install/staging.h"
#include "port/files.h"
#include "port/process.h"
#include "port/self_update.h"
#include "protocol/server_packets.h"

#ifndef KESPATCH_SERVER_HOST
#define KESPATCH_SERVER_HOST "127.0.0.1"
#endif

namespace {

constexpr const char* kPatchStateFile = "patch.inf";
constexpr const char* kGameCommandFormat = "kesexe.exe 1kes1 %s";
constexpr size_t kCommandLineBytes = 256;

}  // namespace

PatchClient::PatchClient(port::Clock& clock)
    : connector(clock), clock_(clock), launcher_(port::LaunchProcess), serverHost_(KESPATCH_SERVER_HOST) {
  stream.SetHandler(*this);
  stream.AllocateReceiveRing(protocol::kReceiveRingCapacity);
  fileRing.Allocate(kFileRingCapacity);
  connector.SetStream(stream);
  FillPacketLengths();
  patchNumber = ReadPatchState();
  resumeRecord_.Load();
  remainingBytes = 0;
  startTime = 0;
  std::snprintf(fileName, sizeof fileName, "%s", "0");
  noticeText.clear();
  launchGame = false;
}

PatchClient::~PatchClient() = default;

void PatchClient::FillPacketLengths() {
  lengthTable.Enter(OP_FILE_HEADER, protocol::kVariableLength);
  lengthTable.Enter(OP_FILE_END, 1);
  lengthTable.Enter(OP_PATCH_DONE, 1);
  lengthTable.Enter(OP_NOTICE, protocol::kVariableLength);
}

void PatchClient::SetServer(const char* host, uint16_t port) {
  serverHost_ = host;
  serverPort_ = port;
}

int32_t PatchClient::ReadPatchState() {
  FILE* f = port::OpenFile(kPatchStateFile, "rb");
  if (f == nullptr) return 0;
  uint8_t bytes[4];
  size_t got = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  if (got < sizeof bytes) return 0;
  return static_cast<int32_t>(le::GetU32(bytes));
}

bool PatchClient::WritePatchState(int32_t number) {
  // Written whole beside it and renamed over it: a crash at any moment leaves the old
  // number or the new one, never an empty file that would start the game over from 1.
  if (!install::MakeParentFolders(install::kStagingPatchState)) return false;
  FILE* f = port::OpenFile(install::kStagingPatchState, "wb");
  if (f == nullptr) return false;
  uint8_t bytes[4];
  le::PutU32(bytes, static_cast<uint32_t>(number));
  bool written = std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes && port::FlushFile(f);
  written = std::fclose(f) == 0 && written;
  if (!written || !port::RenameFile(install::kStagingPatchState, kPatchStateFile, true)) {
    port::RemoveFile(install::kStagingPatchState);
    return false;
  }
  return true;
}

bool PatchClient::RecordPendingPatch() {
  if (pendingPatch_ == 0) return true;
  const int32_t number = pendingPatch_;
  pendingPatch_ = 0;
  if (removalsPatch_ == number) ApplyRemovals();
  // Every file the patch put in place reaches the device before the number that says
  // it is installed: a power cut never leaves a patch recorded over files that are not.
  std::string failed;
  if (!port::FlushWritten(written_, failed)) {
    TraceHook("the files of patch %d could not be flushed (%s)", number, failed.c_str());
    ShowBox(failed.empty() ? kPatchStateFile : failed.c_str(), Translate("파일 쓰기 실패"), ui::Buttons::Ok);
    return false;
  }
  written_.clear();
  if (!WritePatchState(number)) {
    TraceHook("%s not written: patch %d is not recorded", kPatchStateFile, number);
    ShowBox(kPatchStateFile, Translate("파일 쓰기 실패"), ui::Buttons::Ok);
    return false;
  }
  TraceHook("patch %d recorded", number);
  return true;
}

void PatchClient::ApplyRemovals() {
  for (const protocol::Removal& r : removals_) {
    const char* name = r.name.c_str();
    const char* reason = nullptr;
    if (!install::IsSafeRelativePath(name, &reason) || !port::HasNativeName(name) || install::IsClientOwnName(name) ||
        std::strcmp(name, kPatchStateFile) == 0 || port::IsRunningProgram(name)) {
      TraceHook("not removed: %s (%s)", name, reason != nullptr ? reason : "kept by the client");
      continue;
    }
    const port::Kind kind = port::KindOf(name);
    bool removed = false;
    if (r.folder) {
      removed = kind == port::Kind::Folder && port::RemoveFolder(name);
    } else if (kind == port::Kind::File || kind == port::Kind::Other) {
      removed = port::RemoveFile(name);
    }
    TraceHook("%s %s%s", r.folder ? "rmdir" : "remove", name,
              removed ? "" : " (left: not there, not empty or refused)");
    std::erase(written_, r.name);
  }
  removals_.clear();
  removalsPatch_ = 0;
}

bool PatchClient::PeekPacketHeader(uint8_t& opcode, uint16_t& length) {
  // Once the network thread has ended, everything it will ever queue is in the ring. A
  // packet still incomplete at the head then never completes, and the OP_END queued at
  // the end of the connection may even have been taken as the last byte of a packet that
  // was cut short: waiting would never end. The run ends as though OP_END had come.
  const bool connectionOver = connector.HasEnded();
  if (::PeekPacketHeader(*receiveRing, lengthTable, *this, opcode, length)) return true;
  if (!connectionOver) return false;
  TraceHook("the connection has ended with %d bytes of an incomplete packet", receiveRing->Used());
  opcode = OP_END;
  length = 0;
  return true;
}

void PatchClient::RunPatchLoop() {
  if (connector.WaitConnected(connectTimeoutMs_) != 0) {
    ShowBox(Translate("서버에 접속 할수 없습니다"), Translate("에러"), ui::Buttons::Ok);
    return;
  }
  checks_.Start(patchNumber);
  // Whatever an interrupted install staged is of no use now; files being received stay.
  install::ClearInstallArea();
  // Read once a run: only this client writes it (see resume_record.h).
  resumeRecord_.Load();
  SendPatchRequest();
  // The pause between turns: none after a packet or the last bytes of a file (the next
  // packet may be there already), 1 ms after a chunk with more behind it (a busy link
  // leaves the dialogs their time), and after a turn with nothing to do, until the pump's
  // next hand-over (which the connection's end is too), at most the pump's own longest
  // wait: an idle connection costs a turn every 10 ms, and under Wine a wait that times
  // out while the server's answer is on its way is one more trip through Wine's server.
  Turn turn = Turn::Idle;
  for (;;) {
    if (turn == Turn::Idle) {
      stream.AwaitReceived(SyncStream::kLongestWaitMs);
    } else if (fileRing.Used() > 0) {
      clock_.Sleep(1);
    }
    turn = RunPatchTurn();
    if (turn == Turn::Ended) return;
  }
}

PatchClient::Turn PatchClient::RunPatchTurn() {
  if (WriteFileChunk()) {
    lastWork_ = clock_.Now();
    return Turn::Worked;
  }
  uint8_t opcode = 0;
  uint16_t length = 0;
  if (!PeekPacketHeader(opcode, length)) {
    CutStalledConnection();
    return Turn::Idle;
  }
  switch (opcode) {
    case OP_END:
      FinishPatchRun();
      return Turn::Ended;
    case OP_FILE_HEADER:
      OnFileHeader();
      break;
    case OP_FILE_END:
      OnFileEnd();
      break;
    case OP_PATCH_DONE:
      HandlePatchDone();
      break;
    case OP_NOTICE:
      HandleNotice();
      break;
    default:
      break;
  }
  // A question or an installation may have taken long: the wait for the server starts now.
  lastWork_ = clock_.Now();
  return Turn::Worked;
}

bool PatchClient::CutStalledConnection() {
  const uint32_t now = clock_.Now();
  const uint32_t sinceArrival = now - lastArrival_.load();
  const uint32_t sinceWork = now - lastWork_;
  const uint32_t silent = sinceArrival < sinceWork ? sinceArrival : sinceWork;
  if (silent < stallTimeoutMs_ || !connector.IsConnected() || connector.HasEnded()) return false;
  TraceHook("stalled connection: nothing from the server for %u ms, taken as cut", static_cast<unsigned>(silent));
  // As a connection the server cut: the pump leaves, the run ends with OP_END, and a
  // partial file stays for the next run to resume.
  stream.Shutdown();
  OnClose();
  lastWork_ = now;
  return true;
}

void PatchClient::SendPatchRequest() {
  lastWork_ = clock_.Now();
  auto packet = protocol::BuildHello(patchNumber);
  stream.QueueSend(static_cast<int>(packet.size()), packet.data());
}

void PatchClient::SendFileAck() {
  auto packet = protocol::BuildFileAck();
  stream.QueueSend(static_cast<int>(packet.size()), packet.data());
}

void PatchClient::SendDoneAck() {
  auto packet = protocol::BuildDoneAck();
  stream.QueueSend(static_cast<int>(packet.size()), packet.data());
}

void PatchClient::HandlePatchDone() {
  const char* why = nullptr;
  if (!runAbandoned_ && checks_.Enabled() && !checks_.OnPatchDone(&why)) RefuseUnsigned(why, false);
  // The last patch is whole: it is recorded before the run counts as finished.
  if (!runAbandoned_ && !RecordPendingPatch()) runAbandoned_ = true;
  if (runAbandoned_) {
    // A file of this run failed; a server that announces the end anyway (without having
    // had the file acknowledged) must not make the run count as finished.
    uint8_t opcode = 0;
    receiveRing->Read(1, &opcode);
    TraceHook("end of the patch list after a failed file: the run is not finished");
    OnClose();
    return;
  }
  // Everything is installed: nothing staged is left to resume or to finish.
  install::ClearStaging();
  resumeRecord_.Clear();
  statusText.SetText(Translate("패치 업데이트 완료"));
  progressBar.SetFull();
  uint8_t opcode = 0;
  receiveRing->Read(1, &opcode);
  SendDoneAck();
  launchGame = true;
  patchDone_ = true;
  OnClose();
}

void PatchClient::HandleNotice() {
  uint8_t head[protocol::kNoticeHead];
  receiveRing->Read(protocol::kNoticeHead, head);
  int textLength = protocol::NoticeTextBytes(protocol::ReadDeclaredLength(head));
  // Framing has made sure the whole packet is there and fits the ring.
  std::string text(static_cast<size_t>(textLength), '\0');
  receiveRing->Read(textLength, text.data());
  noticeText.assign(text.c_str(), strnlen(text.c_str(), text.size()));
}

void PatchClient::OnQueued(int) {}

void PatchClient::AbandonRun() {
  runAbandoned_ = true;
  OnClose();
}

void PatchClient::OnClose() {
  if (receiveRing == nullptr) return;
  uint8_t end = OP_END;
  receiveRing->Write(1, &end);
}

void PatchClient::FinishPatchRun() {
  streamed_.Cancel();
  // What an install left half done goes; the staging folder stays only for a file that
  // the next run may resume.
  install::ClearInstallArea();
  port::RemoveFolder(install::kStagingReceived);
  port::RemoveFolder(install::kStagingFolder);
  if (noticeText.empty()) {
    LaunchGameClient();
    return;
  }
  ui::Current().ShowNoticeDialog(*this);
}

void PatchClient::LaunchGameClient() {
  if (!launchGame) return;
  // A cut command line could change what an argument means, so a line that does not fit
  // is not launched at all.
  char commandLine[kCommandLineBytes];
  int needed = std::snprintf(commandLine, sizeof commandLine, kGameCommandFormat, gameArguments_);
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof commandLine) {
    TraceHook("command line too long (%d bytes), game client not started", needed);
    return;
  }
  launcher_(commandLine);
}

void PatchClient::BindProgressDialog(ui::WindowHandle dialog) {
  statusText.Bind(dialog, IDC_STATUS_TEXT);
  restTimeValue.Bind(dialog, IDC_REST_TIME_VALUE);
  speedValue.Bind(dialog, IDC_SPEED_VALUE);
  progressBar.Bind(dialog, IDC_PROGRESS_BAR);
  restTimeLabel.Bind(dialog, IDC_REST_TIME_LABEL);
  speedLabel.Bind(dialog, IDC_SPEED_LABEL);
  restTimeLabel.SetText(Translate("남은시간"));
  speedLabel.SetText(Translate("전송속도"));
}

void PatchClient::NoticeDlgInit(ui::WindowHandle dialog) {
  noticeEdit.Bind(dialog, IDC_NOTICE_EDIT);
  noticeEdit.SetText(noticeText.c_str());
  noticeOkButton.Bind(dialog, IDC_NOTICE_OK);
  noticeOkButton.SetText(Translate("확인"));
  ui::Current().SetCaption(dialog, Translate("케스트라보 공지사항"));
}

void PatchClient::NoticeDlgOk() { LaunchGameClient(); }

void PatchClient::NoticeDlgClose() {
  launchGame = false;
  StopRunning();
}

int PatchClient::ConnectToServer() {
  // Each address of the host (a fleet behind DNS round robin) gets the whole time-out.
  return connector.ConnectToHost(serverHost_.c_str(), serverPort_, connectTimeoutMs_, TraceHook);
}

void PatchClient::ShutdownStream() {
  // The finish queues OP_DONE_ACK just before the program ends: give the pump a bounded
  // moment to hand what is queued to the socket, or the server never sees it.
  for (int i = 0; i < 100 && connector.IsConnected() && !connector.HasEnded() && stream.SendRing().Used() > 0; ++i) {
    clock_.Sleep(10);
  }
  stream.Shutdown();
}

bool PatchClient::InstallFile(const char* name) {
  return install::InstallFile(name, stagedName_.c_str(), *this, &streamed_);
}

void PatchClient::ShowFailure(const install::Failure& failure) {
  if (failure.ofMainWindow) {
    MessageBoxF(failure.caption, "%s", failure.text);
  } else {
    ShowBox(failure.text, failure.caption, ui::Buttons::Ok);
  }
}
