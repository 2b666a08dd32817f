/*
 * Reads a catalogue and publishes it as a shared pointer that lock_ guards. Rescan starts a loader
 * thread, which posts its result to home_; there Finish swaps the pointer, logs the outcome and
 * starts a rescan asked for meanwhile. The flags that steer this have no lock, so they rely on
 * being used from the home thread.
 */
#include "catalogue_swap.h"

#include <asio/post.hpp>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace server {

namespace {

std::string Summary(const std::filesystem::path& root, const patchroot::Catalogue& c) {
  std::string text = "root " + root.string() + ": " + std::to_string(c.patches.size()) + " patches";
  if (!c.patches.empty())
    text += " (" + std::to_string(c.patches.front()) + " to " + std::to_string(c.patches.back()) + ")";
  if (!c.bases.empty()) text += ", newest base " + std::to_string(c.bases.back());
  text += ", " + std::to_string(c.files.size()) + " files, " + std::to_string(c.bytes) + " bytes, ";
  text += c.notice ? "notice of " + std::to_string(c.notice->size()) + " bytes" : std::string("no notice");
  if (!c.problems.empty()) text += ", " + std::to_string(c.problems.size()) + " entries not served";
  if (!c.warnings.empty()) text += ", " + std::to_string(c.warnings.size()) + " warnings";
  return text;
}

}  // namespace

void CatalogueSwap::LogCatalogue(const patchroot::Catalogue& c, const std::string& prefix, const std::string& after) {
  for (const std::string& p : c.problems) log_.Line(prefix + p);
  for (const std::string& w : c.warnings) {
    std::string line = prefix;
    line += "warning: ";
    line += w;
    log_.Line(line);
  }
  std::string line = prefix;
  line += Summary(root_, c);
  line += after;
  log_.Line(line);
}

bool CatalogueSwap::Load(std::string& error) {
  auto loaded = patchroot::LoadCatalogue(root_, error);
  if (!loaded) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    current_ = loaded;
  }
  LogCatalogue(*loaded, "", "");
  return true;
}

std::shared_ptr<const patchroot::Catalogue> CatalogueSwap::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

void CatalogueSwap::Rescan() {
  if (stopping_) return;
  if (running_) {
    // A flag, not a count: three requests during one run lead to a single further run.
    again_ = true;
    return;
  }
  Start();
}

void CatalogueSwap::Start() {
  running_ = true;
  // The last loader has posted its result but may not have been joined, and assigning to a
  // joinable std::thread ends the process.
  if (loader_.joinable()) loader_.join();
  loader_ = std::thread([this] {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    std::shared_ptr<const patchroot::Catalogue> loaded = patchroot::LoadCatalogue(root_, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    asio::post(home_, [this, loaded = std::move(loaded), error, seconds] { Finish(loaded, error, seconds); });
  });
}

void CatalogueSwap::Finish(const std::shared_ptr<const patchroot::Catalogue>& loaded, const std::string& error,
                           double seconds) {
  running_ = false;
  ++metrics_.rescans;
  // A null catalogue means the read failed; current_ is left alone, so new connections still get
  // the old one.
  if (!loaded) {
    ++metrics_.rescanFailures;
    log_.Line("rescan failed, keeping the previous catalogue: " + error);
  } else {
    std::shared_ptr<const patchroot::Catalogue> previous;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The old pointer moves out to previous, so this swap cannot destroy a catalogue while lock_
      // is held and Snapshot callers wait.
      previous = std::exchange(current_, loaded);
    }
    metrics_.rescanMilliseconds = static_cast<int64_t>(std::llround(seconds * 1000.0));
    char took[48];
    std::snprintf(took, sizeof took, " (read in %.2f s)", seconds);
    LogCatalogue(*loaded, "rescan: ", took);
    // The previous catalogue goes with the last connection that holds it; when none
    // does, it goes here, on the home thread, after the line.
  }
  if (again_ && !stopping_) {
    // Cleared before the new run, so only a request made during that run leads to another.
    again_ = false;
    Start();
  }
}

void CatalogueSwap::Join() {
  // Joining leaves the thread unjoinable, so the destructor's call after an explicit Join does
  // nothing.
  if (loader_.joinable()) loader_.join();
}

}  // namespace server
