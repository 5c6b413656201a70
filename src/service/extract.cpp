#include "service/extract.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>

#include "lib/fs.hpp"
#include "lib/text.hpp"
#include "service/decode.hpp"
#include "service/extract_internal.hpp"
#include "service/spreadsheet.hpp"
#include "service/tool.hpp"

namespace tavren {

namespace {

constexpr std::string_view kTextExtensions[] = {
    "c",   "h",    "md",   "rs",   "py",   "js",   "ts",    "go",   "sh",    "txt",  "csv",
    "tsv", "yml",  "xml",  "htm",  "log",  "ini",  "jsx",   "tsx",  "cpp",   "hpp",  "ps1",
    "sql", "json", "yaml", "toml", "html", "conf", "java",  "jsonl", "markdown"};
constexpr std::string_view kSpreadsheetExtensions[] = {"xls", "ods", "xlsx", "xlsb"};
constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"};
constexpr std::string_view kDocumentExtensions[] = {"doc", "docx", "odt", "rtf"};
constexpr std::string_view kPresentationExtensions[] = {"ppt", "pptx", "odp"};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&set)[N]) {
  for (std::string_view item : set) {
    if (item == value) return true;
  }
  return false;
}

Error unsupported(std::string_view extension) {
  return fail("暂不支持解析 ." + std::string(extension) + " 文件");
}

// Paths handed to a program are absolute, so that none can be read as an option.
Result<std::string> absolute_argument(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return fail(io_error_text(error));
  return absolute.string();
}

Result<std::string> pandoc_plain(const std::filesystem::path& path, const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(std::string file, absolute_argument(path));
  return run_tool_text("pandoc", {file, "-t", "plain"}, options);
}

Result<std::string> pdf_text(const std::filesystem::path& path, const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(std::string file, absolute_argument(path));
  return run_tool_text("pdftotext", {file, "-"}, options);
}

// LibreOffice's text export of a document, held to the extraction limit and read like
// any plain-text file (private-key guard included); empty text is accepted.
Result<std::string> office_text(const std::filesystem::path& path, const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(OfficeConversion converted,
                    convert_with_office(path, "txt:Text (encoded):UTF8", "txt", options));
  TAVREN_TRY_ASSIGN(std::string bytes, read_file_bytes(converted.output, kExtractLimitBytes + 1));
  if (bytes.size() > kExtractLimitBytes) {
    return fail("soffice 提取文本超过 " + std::to_string(kExtractLimitMiB) + " MiB 上限");
  }
  return decode_text_bytes(bytes);
}

}  // namespace

std::string lower_case_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return ascii_lowercase(extension);
}

Result<ScratchDir> ScratchDir::create() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return fail(io_error_text(error));
  base = std::filesystem::absolute(base, error);
  if (error) return fail(io_error_text(error));
  std::string pattern = (base / "tavren-extract-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text());
  return ScratchDir(std::filesystem::path(pattern));
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string file_url(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xf]);
    }
  }
  return url;
}

Result<std::string> ocr_image(const std::filesystem::path& path, const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(std::string file, absolute_argument(path));
  auto with_chinese = run_tool_text("tesseract", {file, "stdout", "-l", "chi_sim+eng"}, options);
  if (with_chinese) return with_chinese;
  // Hosts without the Chinese language data still read the image in the default one.
  return run_tool_text("tesseract", {file, "stdout"}, options);
}

Result<OfficeConversion> convert_with_office(const std::filesystem::path& path,
                                             std::string_view target,
                                             std::string_view output_extension,
                                             const ToolOptions& options) {
  TAVREN_TRY_ASSIGN(ScratchDir directory, ScratchDir::create());
  const std::string stem = path.filename().stem().string();
  if (stem.empty()) return fail("Office 文档文件名无效");
  // LibreOffice names its result after the input without its last extension; names
  // with further dots ("2024.05 周报.pptx") keep them.
  std::filesystem::path output =
      directory.path() / (stem + "." + std::string(output_extension));
  TAVREN_TRY_ASSIGN(std::string file, absolute_argument(path));
  // A profile of its own: a running LibreOffice or a locked or unwritable default
  // profile must not take the conversion over or stop it.
  const std::string profile = "-env:UserInstallation=" + file_url(directory.path() / "profile");
  TAVREN_TRY(run_tool("soffice",
                      {profile, "--headless", "--convert-to", std::string(target), "--outdir",
                       directory.path().string(), file},
                      options));
  std::error_code error;
  if (!std::filesystem::exists(output, error)) {
    return fail("LibreOffice 未生成 ." + std::string(output_extension) + " 转换结果");
  }
  return OfficeConversion{std::move(directory), std::move(output)};
}

Result<std::string> extract_office_document(const std::filesystem::path& path,
                                            std::string_view extension,
                                            const ToolOptions& options) {
  if (is_one_of(extension, kPresentationExtensions)) {
    TAVREN_TRY_ASSIGN(OfficeConversion converted,
                      convert_with_office(path, "pdf", "pdf", options));
    return pdf_text(converted.output, options);
  }
  if (extension == "epub") return pandoc_plain(path, options);
  if (!is_one_of(extension, kDocumentExtensions)) return unsupported(extension);

  auto pandoc = pandoc_plain(path, options);
  if (pandoc) return pandoc;
  auto office = office_text(path, options);
  if (office) return office;
  return fail("pandoc: " + pandoc.error().message + "; LibreOffice: " + office.error().message);
}

Result<std::string> extract_text(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail("读取文件失败: " + errno_text());
  if (static_cast<std::uint64_t>(info.st_size) > kExtractLimitBytes) {
    return fail("文件超过 " + std::to_string(kExtractLimitMiB) + " MiB 解析上限");
  }
  const std::string extension = lower_case_extension(path);
  const ToolOptions options;
  if (is_one_of(extension, kTextExtensions)) return read_text_file(path);
  if (is_one_of(extension, kSpreadsheetExtensions)) return read_spreadsheet(path);
  if (extension == "pdf") return pdf_text(path, options);
  if (is_one_of(extension, kImageExtensions)) return ocr_image(path, options);
  if (is_one_of(extension, kDocumentExtensions) || extension == "epub" ||
      is_one_of(extension, kPresentationExtensions)) {
    return extract_office_document(path, extension, options);
  }
  return unsupported(extension);
}

}  // namespace tavren
