// The pieces of text extraction below extract_text, for its tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "service/tool.hpp"

namespace tavren {

// The part of the file name after its last "." (none for a name without one, or whose
// only "." leads it), lower-cased in ASCII; empty when missing or not UTF-8.
std::string lower_case_extension(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed with everything in
// it when the object goes.
class ScratchDir {
 public:
  static Result<ScratchDir> create();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A LibreOffice conversion result; the directory (with the conversion's own profile)
// goes with the object.
struct OfficeConversion {
  ScratchDir directory;
  std::filesystem::path output;
};

// tesseract with "chi_sim+eng", once more with its default language when that fails.
Result<std::string> ocr_image(const std::filesystem::path& path, const ToolOptions& options = {});

// soffice --convert-to `target` into a fresh temporary directory, with a profile of its
// own there; the result is "<stem>.<output_extension>" in that directory.
Result<OfficeConversion> convert_with_office(const std::filesystem::path& path,
                                             std::string_view target,
                                             std::string_view output_extension,
                                             const ToolOptions& options = {});

// Office formats: presentations through LibreOffice to PDF and pdftotext; documents
// through pandoc, falling back to LibreOffice's text export.
Result<std::string> extract_office_document(const std::filesystem::path& path,
                                            std::string_view extension,
                                            const ToolOptions& options = {});

// "file://" and the absolute `path` percent-encoded (all but unreserved characters and
// "/"), the form LibreOffice takes for -env:UserInstallation.
std::string file_url(const std::filesystem::path& path);

}  // namespace tavren
