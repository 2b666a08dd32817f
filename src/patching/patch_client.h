// PatchClient: the one object of a patch run. It owns the stream to the patch server and
// its connector, the framing table, the state of the file being received, the notice
// text, the patch state read from patch.inf, and the wrappers of the dialog controls.
//
// Threads: the main thread binds the progress dialog's wrappers (BindProgressDialog);
// the network thread runs ConnectToServer and, through the stream, OnReceive, OnQueued
// and OnClose; the patch thread runs RunPatchLoop and everything it calls, the notice
// dialog included. Members touched by two threads are rings (own locks) or atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/dlg_item.h"
#include "ui/ui.h"
#include "install/installer.h"
#include "install/package_stream.h"
#include "install/status_text.h"
#include "net/ring_buffer.h"
#include "net/stream_connector.h"
#include "net/stream_handler.h"
#include "net/sync_stream.h"
#include "patching/framing.h"
#include "patching/manifest_check.h"
#include "patching/resume_record.h"
#include "install/staging.h"
#include "protocol/protocol.h"
#include "protocol/removal_list.h"
#include "port/clock.h"
#include "port/signature.h"

class PatchClient : public StreamHandler, public ui::NoticeDialogHandler, public install::Host {
 public:
  // Reads patch.inf from the current folder; shows nothing. clock times the loop, the
  // connection wait and the speed figures.
  explicit PatchClient(port::Clock& clock = port::SystemClock());
  ~PatchClient() override;

  // --- The patch run (patch thread) ---
  // Waits for the connection, sends the request, then makes turns (RunPatchTurn; a turn
  // after one with nothing to do waits up to 1 ms for received bytes, one after a chunk
  // with more behind it comes 1 ms later, any other at once) until the run has ended.
  void RunPatchLoop();
  // One turn of the patch loop: writes a chunk of the file being received, or handles the
  // packet at the head of the receive ring. Idle when there was nothing to do (and then
  // a connection silent for the stall time-out is cut), Ended once OP_END ended the run.
  enum class Turn { Idle, Worked, Ended };
  Turn RunPatchTurn();
  void FillPacketLengths();
  void SendPatchRequest();
  void SendFileAck();
  void SendDoneAck();
  void HandlePatchDone();
  void HandleNotice();
  void FinishPatchRun();
  void LaunchGameClient();

  // The framing of the receive ring's head (see PeekPacketHeader in framing.h).
  bool PeekPacketHeader(uint8_t& opcode, uint16_t& length);

  // --- The download of one file (patch thread, but OnReceive) ---
  void OnFileHeader();
  void AskResume();
  int32_t LocalFileSize();
  bool WriteFileChunk();
  void OnFileEnd();

  // --- StreamHandler (network thread; OnClose on either thread) ---
  int OnReceive(int len, const void* bytes) override;
  void OnQueued(int len) override;
  void OnClose() override;
  // While file bytes are expected, the pump reads no more than the file ring can hold;
  // once the ring has filled, nothing until half of it is free again.
  int ReceiveRoom() override;
  int ReceiveTake() override;

  // --- The installer (patch thread) ---
  bool InstallFile(const char* name);
  DlgItem& StatusLine() { return statusText; }
  void SetStatus(const char* text) override { statusText.SetText(text); }
  // The dialog's status line is paced as the download's figures are.
  uint32_t StatusIntervalMs() const override { return install::kStatusIntervalMs; }
  // A package is one file of its patch: the patch is recorded once it is whole.
  void RecordPatch() override {}
  void Wrote(const std::string& name) override { written_.push_back(name); }
  // The installer's failures in the boxes the patch run shows, on the patch thread.
  void ShowFailure(const install::Failure& failure) override;

  // --- Patch state file patch.inf ---
  static int32_t ReadPatchState();
  // Replaces patch.inf in one step (written beside it, flushed, renamed over it); false
  // when it could not be written.
  static bool WritePatchState(int32_t number);
  // Records the patch whose files were all installed, once they are on the device, after
  // removing what its removal list names. False, after the box, when it failed.
  bool RecordPendingPatch();
  // The patch whose files were installed and which is not recorded yet, or 0.
  int32_t PendingPatch() const { return pendingPatch_; }

  // --- Network thread ---
  // Resolves the patch server's host name and connects to its port; pumps until the
  // connection ends. Returns what StreamConnector::Connect returns.
  int ConnectToServer();

  // --- Dialogs ---
  // Progress dialog set-up (main thread): binds the six wrappers and sets the labels.
  void BindProgressDialog(ui::WindowHandle dialog);
  // The notice dialog's actions (patch thread).
  void NoticeDlgInit(ui::WindowHandle dialog) override;
  void NoticeDlgOk() override;
  void NoticeDlgClose() override;

  // --- Settings of the run ---
  // The text after the program's own name on its command line, passed on to the game
  // client. Not copied: it must outlive the patch run.
  void SetGameArguments(const char* arguments) { gameArguments_ = arguments; }
  // The server to connect to; by default the compiled-in host name and port 7431.
  void SetServer(const char* host, uint16_t port);
  // How the game client is started; by default port::LaunchProcess.
  using Launcher = bool (*)(const char* commandLine);
  void SetLauncher(Launcher launcher) { launcher_ = launcher; }
  // The publisher's 65-byte public key (not copied), or null: with a key, a patch's files
  // are installed only when they match its manifest signed by that key (see
  // manifest_check.h). Set before the run starts; by default none.
  void SetPublisherKey(const uint8_t* key) { checks_ = ManifestCheck(key); }
  // How long the patch loop waits with nothing from the server before it takes the
  // connection as cut (60 s). Only tests shorten it.
  void SetStallTimeout(uint32_t ms) { stallTimeoutMs_ = ms; }
  // How long the patch loop waits for the connection to be made (5 s). Only tests
  // shorten it.
  void SetConnectTimeout(uint32_t ms) { connectTimeoutMs_ = ms; }

  // The file ring's fixed capacity: the network thread stops reading while it is full.
  static constexpr int kFileRingCapacity = 8 << 20;
  // The most one turn of the patch loop writes of the file ring (16 chunks of 64 KiB).
  static constexpr int kTurnWriteBytes = 16 * 65536;
  // The record of the download in progress, in the game folder.
  static constexpr const char* kResumeRecordFile = install::kResumeRecordFile;

  // Program end, any thread: lets the pump send what is still queued (bounded, about
  // 1 s), then makes the network thread leave the pump without further handler calls,
  // so the stream can be destroyed once the connector has ended.
  void ShutdownStream();

  // Read-only views for the front ends and tests.
  const std::string& NoticeText() const { return noticeText; }
  bool LaunchAllowed() const { return launchGame; }
  // The server reported that all patches were sent (OP_PATCH_DONE was handled).
  bool PatchDone() const { return patchDone_; }
  int32_t PatchNumber() const { return patchNumber; }
  int32_t RemainingBytes() const { return remainingBytes.load(); }
  const char* FileName() const { return fileName; }
  // Where the file being received is written until it is whole.
  const std::string& StagedFileName() const { return stagedName_; }
  SyncStream& Stream() { return stream; }
  StreamConnector& Connector() { return connector; }

 private:
  bool RefuseFile(const char* why);
  // The patch's removal list was received whole: it is read and kept for the moment the
  // patch is recorded.
  void TakeRemovalList();
  // Removes what the removal list of the patch being recorded names, inside the game
  // folder only and by the rule names to write follow; folders only when empty.
  void ApplyRemovals();
  // Free space for what remains to be received (bytes of a local file about to be
  // replaced count as free; localSize kSizeNotRead: read when needed); false after the
  // box that says it does not fit.
  bool RoomForFile(int32_t offset, int32_t localSize);
  static constexpr int32_t kSizeNotRead = -1;
  // The free space of the game folder's file system, for a file of needed bytes; false
  // when it cannot be told. Counts needed as taken.
  bool FreeSpace(uint64_t& freeBytes, uint64_t needed);
  static constexpr uint32_t kFreeSpaceReuseMs = 1000;
  // Shows the download's figures of a written chunk, at most once per figure interval
  // (download_figures.h) but the first and the last chunk of a file whose texts are shown.
  void ShowChunkFigures(int32_t written);
  // Whether the texts of a file announced at size are shown from its header on: the first
  // file of the run, any file too large for one turn's writing, and any other once the
  // figure interval has passed since the download last showed a text.
  bool ShowFileTexts(uint32_t now, uint32_t size) const;
  // The status line of the file whose header was handled; its texts are shown from now.
  void ShowFileHeaderText();
  // The stall time-out: true (and the run ends as a cut connection) when nothing came
  // from the server for that long while the patch loop had nothing to do.
  bool CutStalledConnection();
  // A download step gave up: ends the run (OnClose) and keeps a later OP_PATCH_DONE from
  // counting it as finished.
  void AbandonRun();

  // The publisher's checks woven into the download (signed_files.cpp). Each is a no-op
  // answering true for a client without a key.
  bool AcceptSignedHeader(int32_t number, uint32_t announced);
  bool HashLocalPart(int32_t offset);
  void HashChunk(const uint8_t* bytes, int n);
  // At the end of a file: false when it is refused (the run is then abandoned); a
  // manifest is consumed here, and isManifest tells the caller not to install it.
  bool CheckSignedFile(bool& isManifest);
  // A patch that is not the publisher's: removes the received file if asked, tells the
  // player, and ends the run without recording or launching.
  void RefuseUnsigned(const char* why, bool removeFile);

  // Members in order of construction (receiveRing comes from StreamHandler).
  // Bound to the controls of ui/control_ids.h.
  DlgItem noticeEdit;        // IDC_NOTICE_EDIT of the notice dialog
  DlgItem statusText;        // IDC_STATUS_TEXT of the progress dialog
  DlgItem restTimeValue;     // IDC_REST_TIME_VALUE
  DlgItem speedValue;        // IDC_SPEED_VALUE
  DlgItem restTimeLabel;     // IDC_REST_TIME_LABEL
  DlgItem speedLabel;        // IDC_SPEED_LABEL
  ProgressItem progressBar;  // IDC_PROGRESS_BAR
  DlgItem noticeOkButton;    // IDC_NOTICE_OK of the notice dialog
  SyncStream stream;
  PacketLengthTable lengthTable;
  StreamConnector connector;
  std::string noticeText;
  RingBuffer fileRing;
  char fileName[protocol::kMaxNameBytes];
  std::atomic<int32_t> remainingBytes{0};
  int32_t patchNumber = 0;
  uint32_t startTime = 0;
  bool launchGame = false;

  port::Clock& clock_;
  std::atomic<bool> patchDone_{false};
  bool runAbandoned_ = false;
  int32_t announcedSize_ = 0;  // size of the file being received, as announced
  uint8_t chunk_[65536];
  bool figuresShown_ = false;             // figures of the current file were shown
  bool fileTextsShown_ = false;           // the current file's texts are shown as they come
  bool textsShownOnce_ = false;           // the download has shown texts in this run ...
  uint32_t textsShownAt_ = 0;             // ... last at this time
  std::atomic<uint32_t> lastArrival_{0};  // the network thread's last received chunk
  bool refillAtHalf_ = false;             // the file ring filled up (network thread only)
  uint32_t lastWork_ = 0;                 // the patch loop's last turn that did something
  uint32_t stallTimeoutMs_ = 60000;
  uint32_t connectTimeoutMs_ = 5000;
  const char* gameArguments_ = "";
  Launcher launcher_;
  std::string serverHost_;
  uint16_t serverPort_ = protocol::kServerPort;
  ManifestCheck checks_;
  port::Sha256 fileHash_;  // of the file being received, from its first byte
  bool receivingManifest_ = false;
  std::string stagedName_;   // the file being received, in the staging folder
  int32_t resumedFrom_ = 0;  // the offset the file being received was resumed at
  patching::ResumeRecord resumeRecord_{kResumeRecordFile};
  bool recordOwed_ = false;      // the file being received has no line in the record yet
  bool freeSpaceKnown_ = false;  // freeSpace_ bytes were free at freeSpaceAt_, less the files since
  uint64_t freeSpace_ = 0;
  uint32_t freeSpaceAt_ = 0;

  int32_t pendingPatch_ = 0;                 // installed, not yet recorded
  std::vector<std::string> written_;         // game files put in place since the last record
  std::vector<protocol::Removal> removals_;  // the removal list of patch removalsPatch_
  int32_t removalsPatch_ = 0;
  // The hash and, for a package, the inflate-and-stage of the file being received, beside
  // its download. Last: its thread uses this object as its installer host until joined.
  install::StreamedInstall streamed_;
};
