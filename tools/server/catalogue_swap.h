// The catalogue connections are served from, and its rescan: the root is read again on a
// thread of its own while accepts and transfers go on, and the new catalogue is swapped in
// on the server's first worker. A connection keeps the snapshot it was accepted with.
#pragma once

#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics.h"
#include "root/catalogue.h"
#include "server_log.h"

namespace server {

class CatalogueSwap {
 public:
  CatalogueSwap(std::filesystem::path root, asio::io_context& home, ServerLog& log, Metrics& metrics)
      : root_(std::move(root)), home_(home), log_(log), metrics_(metrics) {}
  ~CatalogueSwap() { Join(); }

  // The first load, on the caller's thread; false with error set when the root cannot be read.
  bool Load(std::string& error);
  // Any thread.
  std::shared_ptr<const patchroot::Catalogue> Snapshot() const;
  // On the home thread: starts a rescan; one asked for while another runs follows it.
  void Rescan();
  // On the home thread: no rescan starts after this one.
  void Stop() { stopping_ = true; }
  // Waits for a rescan still running (after the home thread has stopped).
  void Join();

 private:
  void Start();
  void Finish(const std::shared_ptr<const patchroot::Catalogue>& loaded, const std::string& error, double seconds);
  void LogCatalogue(const patchroot::Catalogue& c, const std::string& prefix, const std::string& after);

  const std::filesystem::path root_;
  asio::io_context& home_;
  ServerLog& log_;
  Metrics& metrics_;
  mutable std::mutex lock_;
  std::shared_ptr<const patchroot::Catalogue> current_;
  // The home thread's.
  std::thread loader_;
  bool running_ = false;
  bool again_ = false;
  bool stopping_ = false;
};

}  // namespace server
