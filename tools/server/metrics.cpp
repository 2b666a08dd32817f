/*
 * Builds the Prometheus page from the running counters and records the events that take more than
 * one plain increment. MetricsText writes the page family by family through Family, Sample and
 * One, all appending to one string. Plain counters are atomics read one at a time, while the
 * histograms and the per-patch map are read under their own locks, so each histogram agrees with
 * itself but the page is no snapshot of one instant.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

namespace server {

namespace {

// Seventeen significant digits let a double be read back exactly, so the bound 0.1 appears as
// 0.10000000000000001 while 2.5 stays 2.5.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void Family(std::string& out, const std::string& name, const char* type, const char* help) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels come without braces but already quoted, and nothing is escaped here: patch="7" with
// value 3 ends the line as {patch="7"} 3.
void Sample(std::string& out, const std::string& name, const std::string& labels, uint64_t value) {
  out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

// A family of one sample.
void One(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  Family(out, name, type, help);
  Sample(out, name, "", value);
}

}  // namespace

template <size_t N>
void Histogram<N>::Write(std::string& out, const std::string& name, const char* help) const {
  std::lock_guard<std::mutex> hold(lock_);
  Family(out, name, "histogram", help);
  // The counts are already cumulative, because Observe raises every bucket whose bound is not
  // below the value: a run of 3 seconds counts under 5 and all larger bounds, but not under 2.5.
  for (size_t i = 0; i < N; ++i) Sample(out, name + "_bucket", "le=\"" + Number(bounds_[i]) + "\"", counts_[i]);
  Sample(out, name + "_bucket", "le=\"+Inf\"", count_);
  out += name + "_sum " + Number(sum_) + "\n";
  Sample(out, name + "_count", "", count_);
}

void Metrics::Hello(int32_t reported) {
  std::lock_guard<std::mutex> hold(patchLock);
  auto it = clientsByPatch.find(reported);
  if (it != clientsByPatch.end()) {
    ++it->second;
  } else if (clientsByPatch.size() < kMaxPatchLabels) {
    // Once the map holds kMaxPatchLabels entries, only numbers new to it are turned away; those
    // already in it keep counting under their own label.
    clientsByPatch.emplace(reported, 1);
  } else {
    ++clientsOtherPatch;
  }
}

void Metrics::Ended(EndReason reason, double seconds, uint64_t bytesSent) {
  ++endedBy[static_cast<size_t>(reason)];
  // Runs cut short, such as kSlowClient, stay out of both histograms. KindOf indexes kEnds by the
  // enum's value, so the table must keep the enum's order.
  if (!KindOf(reason).completed) return;
  runSeconds.Observe(seconds);
  runBytes.Observe(static_cast<double>(bytesSent));
}

std::string MetricsText(Metrics& m, int open, const patchroot::Catalogue& served) {
  std::string out;
  One(out, "kespatch_connections_open", "gauge", "Connections being served now.",
      static_cast<uint64_t>(std::max(0, open)));
  One(out, "kespatch_connections_accepted_total", "counter", "Connections taken on (not refused at the accept).",
      m.accepted.load());
  Family(out, "kespatch_connections_refused_total", "counter", "Connections refused, by reason.");
  for (const RefusalKind& r : kRefusals)
    Sample(out, "kespatch_connections_refused_total", std::string("reason=\"") + r.label + "\"",
           m.refused[static_cast<size_t>(r.kind)].load());
  Family(out, "kespatch_connections_ended_total", "counter", "Connections ended after being taken on, by reason.");
  for (const EndKind& e : kEnds)
    Sample(out, "kespatch_connections_ended_total", std::string("reason=\"") + e.label + "\"",
           m.endedBy[static_cast<size_t>(e.reason)].load());
  One(out, "kespatch_sent_bytes_total", "counter", "Bytes of file data sent.", m.bytes.load());
  One(out, "kespatch_sent_files_total", "counter", "Files sent and acknowledged by their client.", m.files.load());
  // Added up from a second reading of the counters, so a run that ends meanwhile can show here and
  // not yet in the family above.
  uint64_t completed = 0;
  for (const EndKind& e : kEnds)
    if (e.completed) completed += m.endedBy[static_cast<size_t>(e.reason)].load();
  One(out, "kespatch_runs_completed_total", "counter", "Patch runs that reached their end (OP_PATCH_DONE delivered).",
      completed);
  m.runSeconds.Write(out, "kespatch_run_duration_seconds",
                     "Time from the accept to the end of each completed patch run.");
  m.runBytes.Write(out, "kespatch_run_sent_bytes", "File data sent in each completed patch run.");
  Family(out, "kespatch_clients_total", "counter", "Clients by the patch number they reported in OP_HELLO.");
  {
    std::lock_guard<std::mutex> hold(m.patchLock);
    for (const auto& [patch, count] : m.clientsByPatch)
      Sample(out, "kespatch_clients_total", "patch=\"" + std::to_string(patch) + "\"", count);
    if (m.clientsOtherPatch > 0) Sample(out, "kespatch_clients_total", "patch=\"other\"", m.clientsOtherPatch);
  }
  One(out, "kespatch_rescans_total", "counter", "Rescans of the patch root, successful or not.", m.rescans.load());
  One(out, "kespatch_rescan_failures_total", "counter", "Rescans that could not read the root (the catalogue kept).",
      m.rescanFailures.load());
  Family(out, "kespatch_rescan_duration_seconds", "gauge", "How long the last rescan that loaded took.");
  out += "kespatch_rescan_duration_seconds " + Number(static_cast<double>(m.rescanMilliseconds.load()) / 1000.0) + "\n";
  // Takes the last element as the highest, which relies on the patches being in ascending order.
  One(out, "kespatch_catalogue_newest_patch", "gauge", "The highest patch number served (0 for none).",
      served.patches.empty() ? 0 : static_cast<uint64_t>(served.patches.back()));
  One(out, "kespatch_catalogue_files", "gauge", "Files served.", served.files.size());
  One(out, "kespatch_catalogue_bytes", "gauge", "Bytes of the files served.", served.bytes);
  One(out, "kespatch_catalogue_problems", "gauge", "Entries of the patch root not served, as the last load reported.",
      served.problems.size());
  return out;
}

}  // namespace server
