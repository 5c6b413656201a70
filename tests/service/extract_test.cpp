#include <fcntl.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "extract_test_support.hpp"
#include "service/extract.hpp"
#include "service/extract_internal.hpp"

namespace tavren {
namespace {

using test_support::extract_fixture;
using test_support::FakeTools;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

const char* const kDocumentLines[] = {"Tavren 文档测试", "第一段：知识库 extraction test.",
                                      "Second paragraph 第二段."};
const char* const kSlideLines[] = {"季度报告 Quarterly Report", "收入增长 revenue growth"};

template <std::size_t N>
void expect_lines(const Result<std::string>& text, const char* const (&lines)[N]) {
  ASSERT_TRUE(text) << text.error().message;
  for (const char* line : lines) EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
}

void make_sized_file(const std::filesystem::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(LowerCaseExtension, LastDotAsciiOnlyAndUtf8) {
  struct Case {
    std::string name;
    std::string extension;
  } cases[] = {
      {"README.MD", "md"},      {"notes", ""},           {".bashrc", ""},
      {"..pdf", "pdf"},         {"a.tar.GZ", "gz"},      {"2024.05 周报.PPTX", "pptx"},
      {"trailing.", ""},        {"x.ÄBC", "Äbc"},        {"bad.\xff\xfe", ""},
      {"dir.d/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_case_extension(std::filesystem::path("/some") / c.name), c.extension);
  }
}

TEST(ExtractText, DispatchAndRefusals) {
  TempDir dir;
  write_file(dir / "README.MD", "# read me\n");
  write_file(dir / "notes", "no extension");
  write_file(dir / "a.exe", "MZ");
  write_file(dir / "x.ÄBC", "?");
  auto readme = extract_text(dir / "README.MD");
  ASSERT_TRUE(readme) << readme.error().message;
  EXPECT_EQ(*readme, "# read me\n");
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"notes", "暂不支持解析 . 文件"},
      {"a.exe", "暂不支持解析 .exe 文件"},
      {"x.ÄBC", "暂不支持解析 .Äbc 文件"},
      {"missing.txt", "读取文件失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = extract_text(dir / c.file);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST(ExtractText, EveryTextExtensionIsReadAsText) {
  TempDir dir;
  for (const char* extension :
       {"c", "h", "md", "rs", "py", "js", "ts", "go", "sh", "txt", "csv", "tsv", "yml", "xml", "htm",
        "log", "ini", "jsx", "tsx", "cpp", "hpp", "ps1", "sql", "json", "yaml", "toml", "html",
        "conf", "java", "jsonl", "markdown"}) {
    SCOPED_TRACE(extension);
    std::string upper = extension;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(dir / ("file." + upper), "文本 text");
    auto text = extract_text(dir / ("file." + upper));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "文本 text");
  }
}

TEST(ExtractText, SizeLimitIsInclusive) {
  TempDir dir;
  // The unsupported extension shows that the size check passed without reading.
  make_sized_file(dir / "exact.bin", static_cast<off_t>(kExtractLimitBytes));
  make_sized_file(dir / "over.bin", static_cast<off_t>(kExtractLimitBytes) + 1);
  auto exact = extract_text(dir / "exact.bin");
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message, "暂不支持解析 .bin 文件");
  auto over = extract_text(dir / "over.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "文件超过 64 MiB 解析上限");
}

TEST(FileUrl, PercentEncodesAllButUnreservedAndSlash) {
  EXPECT_EQ(file_url("/tmp/tavren-extract-a_B.9~/profile"), "file:///tmp/tavren-extract-a_B.9~/profile");
  EXPECT_EQ(file_url("/tmp/x y/周/%#?"), "file:///tmp/x%20y/%E5%91%A8/%25%23%3F");
}

// A fake pandoc that fails, and a fake soffice that logs its arguments and writes
// `output` as the conversion result under the name LibreOffice would use.
class FallbackTools {
 public:
  explicit FallbackTools(const std::string& soffice_body) : tools_("/usr/bin:/bin") {
    tools_.add("pandoc", "echo 'pandoc cannot read this' >&2; exit 64");
    tools_.add("soffice",
               "log=" + (log_dir_ / "args").string() + "\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$log\"\n"
               "for a in \"$@\"; do last=$a; done\n"
               "outdir=$6\n"
               "name=${last##*/}\n"
               "out=\"$outdir/${name%.*}.txt\"\n" +
                   soffice_body);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::string all = read_file(log_dir_ / "args");
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      lines.push_back(all.substr(start, end - start));
    }
    return lines;
  }

 private:
  TempDir log_dir_;
  FakeTools tools_;
};

TEST(ExtractOfficeDocument, LibreOfficeFallbackGetsAbsolutePathsAndItsOwnProfile) {
  FallbackTools tools("printf 'converted 文本' > \"$out\"");
  TempDir dir;
  write_file(dir / "-rf.docx", "not really a docx");
  // A relative path that looks like an option reaches the programs as an absolute path.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto text = extract_text("-rf.docx");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "converted 文本");

  const auto args = tools.args();
  ASSERT_EQ(args.size(), 7u);
  const std::string outdir = args[5];
  EXPECT_EQ(args[0], "-env:UserInstallation=" + file_url(std::filesystem::path(outdir) / "profile"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            (std::vector<std::string>{"--headless", "--convert-to", "txt:Text (encoded):UTF8", "--outdir"}));
  EXPECT_TRUE(std::filesystem::path(outdir).is_absolute());
  EXPECT_EQ(args[6], (dir / "-rf.docx").string());
  // The temporary directory, profile included, is gone once the text is read.
  EXPECT_FALSE(std::filesystem::exists(outdir));
}

TEST(ExtractOfficeDocument, FallbackResultIsHeldToTheLimitAndGuarded) {
  const std::string limit = std::to_string(kExtractLimitBytes);
  struct Case {
    const char* name;
    std::string soffice;
    std::optional<std::string> fallback_error;  // nullopt: the fallback succeeds
  } cases[] = {
      {"exactly the limit", "head -c " + limit + " /dev/zero | tr '\\0' a > \"$out\"", std::nullopt},
      {"over the limit", "head -c $((" + limit + " + 1)) /dev/zero > \"$out\"",
       "soffice 提取文本超过 64 MiB 上限"},
      {"private key", "printf 'x\\n-----BEGIN RSA PRIVATE KEY-----\\n' > \"$out\"",
       "检测到私钥内容，已拒绝读取和索引"},
      {"no result", "exit 0", "LibreOffice 未生成 .txt 转换结果"},
      {"conversion fails", "echo 'source file could not be loaded' >&2; exit 1",
       "soffice 解析失败: source file could not be loaded"},
      {"empty result", ": > \"$out\"", std::nullopt},
  };
  TempDir dir;
  write_file(dir / "report.odt", "odt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackTools tools(c.soffice);
    auto text = extract_text(dir / "report.odt");
    if (!c.fallback_error) {
      ASSERT_TRUE(text) << text.error().message;
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message,
              "pandoc: pandoc 解析失败: pandoc cannot read this; LibreOffice: " + *c.fallback_error);
  }
}

TEST(ExtractOfficeDocument, PandocFailureWithoutLibreOfficeKeepsBothMessages) {
  FakeTools tools("");  // nothing but the fake pandoc on PATH
  tools.add("pandoc", "echo 'bad input' >&2; exit 1");
  TempDir dir;
  write_file(dir / "a.rtf", "{\\rtf1 x}");
  auto text = extract_text(dir / "a.rtf");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "pandoc: pandoc 解析失败: bad input; LibreOffice: "
            "无法运行 soffice: No such file or directory (os error 2)");
}

TEST(OcrImage, FallsBackToTheDefaultLanguage) {
  // Language data without chi_sim: the first run fails, the second reads English.
  TempDir tessdata;
  std::filesystem::copy_file("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata",
                             tessdata / "eng.traineddata");
  ScopedEnv prefix("TESSDATA_PREFIX", tessdata.path().string());
  auto text = extract_text(extract_fixture("sample.png"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Hello Tavren 2024"), std::string::npos) << *text;
}

// The real programs on the committed fixtures.
TEST(ExtractWithTools, DocumentsEbooksAndPdf) {
  for (const char* file : {"sample.pdf", "sample.docx", "sample.odt", "sample.rtf", "sample.doc"}) {
    SCOPED_TRACE(file);
    expect_lines(extract_text(extract_fixture(file)), kDocumentLines);
  }
  const char* const ebook[] = {"电子书 Ebook", "第一章 chapter one: 知识库."};
  expect_lines(extract_text(extract_fixture("sample.epub")), ebook);
}

TEST(ExtractWithTools, Presentations) {
  for (const char* file : {"sample.pptx", "sample.odp"}) {
    SCOPED_TRACE(file);
    expect_lines(extract_text(extract_fixture(file)), kSlideLines);
  }
}

TEST(ExtractWithTools, ImagesAndImageOnlyPdf) {
  const char* const lines[] = {"知识库文字识别", "Hello Tavren 2024"};
  expect_lines(extract_text(extract_fixture("sample.png")), lines);
  auto scanned = extract_text(extract_fixture("image-only.pdf"));
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message, "pdftotext 未提取到文本");
}

// Regression: the expected result was the stem with its extension replaced, so a name
// with further dots ("2024.05 周报") looked for "2024.pdf" and failed.
TEST(ExtractWithTools, ConvertedFileIsFoundForNamesWithSeveralDots) {
  TempDir dir;
  struct Case {
    const char* fixture;
    const char* name;
    bool slides;
  } cases[] = {
      {"sample.pptx", "2024.05 周报.pptx", true},
      {"sample.odp", "a.b.c.odp", true},
      {"sample.doc", "plain.doc", false},
  };
  std::vector<std::future<Result<std::string>>> results;
  for (const auto& c : cases) {
    std::filesystem::copy_file(extract_fixture(c.fixture), dir / c.name);
    results.push_back(std::async(std::launch::async, [path = dir / c.name] { return extract_text(path); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto text = results[i].get();
    if (cases[i].slides) {
      expect_lines(text, kSlideLines);
    } else {
      expect_lines(text, kDocumentLines);
    }
  }
}

// Each conversion brings its own profile, so neither an unusable home directory nor a
// temporary directory whose path needs percent-encoding stops LibreOffice.
TEST(ExtractWithTools, ConversionsNeedNoUsableDefaultProfile) {
  TempDir base;
  write_file(base / "home-is-a-file", "");
  const std::filesystem::path tmp = base / "临时 dir";
  std::filesystem::create_directory(tmp);
  ScopedEnv home("HOME", (base / "home-is-a-file").string());
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  auto first = std::async(std::launch::async, [] { return extract_text(extract_fixture("sample.odp")); });
  auto second = std::async(std::launch::async, [] { return extract_text(extract_fixture("sample.doc")); });
  expect_lines(first.get(), kSlideLines);
  expect_lines(second.get(), kDocumentLines);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace tavren
