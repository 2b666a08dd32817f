// The message catalogue: maps each Korean source text (code page 949) that the client
// shows to the text displayed. Filled once at start-up, before any other thread runs;
// read without a lock afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class MessageCatalogue {
 public:
  // Makes text the display text of key, adding the entry or replacing its text.
  void AddTranslation(const char* key, const char* text);

  // The display text of source, or source itself (the same pointer) when it is no key.
  // A returned display text stays valid until the catalogue is destroyed.
  const char* Translate(const char* source) const;

  size_t Size() const { return entries_.size(); }
  // Every entry, key to display text, in byte order of the keys.
  const std::map<std::string, std::string>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }

 private:
  // std::string compares as unsigned bytes, shorter prefix first.
  std::map<std::string, std::string> entries_;
};

// The process-wide catalogue.
MessageCatalogue& TheCatalogue();

// Adds the compiled-in entries (English display texts) to the process catalogue.
void FillMessageCatalogue();

// TheCatalogue().Translate(source).
const char* Translate(const char* source);
