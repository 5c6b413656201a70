// Writing an uploaded file into a fresh managed directory, shared by the upload and
// replace paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "lib/hash.hpp"
#include "lib/result.hpp"

namespace tavren {

// A file for a new managed directory, written as its bytes arrive: a directory under
// `documents_dir` named by a fresh random_token of 18 bytes holding a
// ".upload-<token>.part" file, hashed as it grows and named only by commit(). The file
// is open only while a piece is written, so uploads in progress hold no descriptor.
// Every call blocks. Until committed, the directory goes with the object.
class NewManagedFile {
 public:
  static Result<NewManagedFile> create(const std::filesystem::path& documents_dir);
  NewManagedFile(NewManagedFile&& other) noexcept;
  // Discards what this one held first.
  NewManagedFile& operator=(NewManagedFile&& other) noexcept;
  NewManagedFile(const NewManagedFile&) = delete;
  ~NewManagedFile() { discard(); }

  // Appends and hashes `bytes`; an I/O error text on failure.
  Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Syncs the file, renames it to `name` (already validated) and syncs the directory.
  // Answers the storage path relative to `documents_dir`, the token, a slash and the
  // name; on failure the directory goes with what is in it and the I/O error's text is
  // answered.
  Result<std::string> commit(std::string_view name);
  // lower-case hex SHA-256 of the content; once committed.
  const std::string& sha256() const { return sha256_; }

  // Removes the directory with the file, ignoring errors; nothing once committed.
  void discard();

 private:
  NewManagedFile() = default;

  std::filesystem::path documents_dir_;
  std::string token_;
  std::filesystem::path part_;
  std::uint64_t size_ = 0;
  Sha256Stream hash_;
  std::string sha256_;
  bool settled_ = false;  // committed or discarded
};

// Writes `bytes` as `name` (already validated) in a new directory under `documents_dir`
// named by a fresh random_token of 18 bytes, through write_managed_file. Answers the
// storage path relative to `documents_dir`: the token, a slash and the name. On failure
// the new directory goes with whatever the write left in it (its ".part" file included),
// errors ignored, and the write's message is answered unchanged.
Result<std::string> write_new_managed_file(const std::filesystem::path& documents_dir,
                                           std::string_view name, std::string_view bytes);

// Removes a file written by write_new_managed_file and then its directory, ignoring
// errors; the directory stays if anything else is in it.
void discard_new_managed_file(const std::filesystem::path& documents_dir,
                              std::string_view storage_path);

// Removes what uploads and replacements killed before their row was committed left in
// `documents_dir`: every directory named like a fresh one (a 24-character token) that
// is not the first component of a storage path in `referenced` (every row's, trashed
// ones included), and any ".upload-*.part" file in the directories that are, unless a
// row names that very file (a user may upload one under such a name). Only for the
// open, under the data-directory lock, when no write can be in flight. Best effort:
// what cannot be listed or removed stays; links are never followed.
void remove_abandoned_uploads(const std::filesystem::path& documents_dir,
                              const std::set<std::string>& referenced);

}  // namespace tavren
