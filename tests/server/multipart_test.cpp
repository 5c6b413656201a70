// The multipart reader on its own: a table of bodies, each fed whole, byte by byte and
// split at every position, so that a delimiter or header end straddling two pieces is
// read the same as one inside a piece.
#include "server/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/mime_types.hpp"

namespace tavren {
namespace {

struct SeenPart {
  MultipartPart head;
  std::string content;
  bool ended = false;

  bool operator==(const SeenPart&) const = default;
};

// Records every part; wants the content of all of them and stops after part `stop_after`
// (0-based) when set.
class Recorder final : public MultipartSink {
 public:
  explicit Recorder(int stop_after = -1) : stop_after_(stop_after) {}

  bool begin_part(const MultipartPart& part) override {
    parts.push_back({part, {}, false});
    return true;
  }
  void part_data(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    parts.back().content.append(bytes);
  }
  bool end_part() override {
    parts.back().ended = true;
    return static_cast<int>(parts.size()) - 1 != stop_after_;
  }

  std::vector<SeenPart> parts;

 private:
  int stop_after_;
};

struct Outcome {
  MultipartStatus status;
  std::vector<SeenPart> parts;
};

Outcome parse_in_pieces(const std::string& body, const std::vector<std::size_t>& cuts,
                        int stop_after) {
  MultipartParser parser("XyZ");
  Recorder sink(stop_after);
  MultipartStatus status = MultipartStatus::more;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t to : ends) {
    if (status != MultipartStatus::more) break;
    status = parser.feed(std::string_view(body).substr(from, to - from), sink);
    from = to;
  }
  if (status == MultipartStatus::more) status = parser.finish();
  return {status, sink.parts};
}

SeenPart part(std::optional<std::string> name, std::optional<std::string> file_name,
              std::string content) {
  return {{std::move(name), std::move(file_name)}, std::move(content), true};
}

const std::string kFileHead =
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n";

struct Case {
  const char* what;
  std::string body;
  MultipartStatus status;
  std::vector<SeenPart> parts;
  int stop_after = -1;
};

std::vector<Case> cases() {
  const auto done = MultipartStatus::done;
  const auto failed = MultipartStatus::failed;
  const auto stopped = MultipartStatus::stopped;
  return {
      {"one part",
       "--XyZ\r\n" + kFileHead + "\r\nhello\r\n--XyZ--\r\n",
       done,
       {part("file", "a.txt", "hello")}},
      {"preamble is skipped",
       "junk --Xy junk\r\n--XyZ\r\n" + kFileHead + "\r\nhi\r\n--XyZ--",
       done,
       {part("file", "a.txt", "hi")}},
      {"two parts, epilogue ignored",
       "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n--XyZ\r\n" + kFileHead +
           "Content-Type: text/plain\r\n\r\nbody\r\n--XyZ--\r\ntrailing \x01 garbage",
       done,
       {part("title", std::nullopt, "T"), part("file", "a.txt", "body")}},
      {"empty content",
       "--XyZ\r\n" + kFileHead + "\r\n\r\n--XyZ--",
       done,
       {part("file", "a.txt", "")}},
      {"part without header fields",
       "--XyZ\r\n\r\nraw\r\n--XyZ--",
       done,
       {part(std::nullopt, std::nullopt, "raw")}},
      {"header name case is free",
       "--XyZ\r\ncontent-DISPOSITION: form-data; name=file\r\n\r\nx\r\n--XyZ--",
       done,
       {part("file", std::nullopt, "x")}},
      {"near-delimiters stay content",
       "--XyZ\r\n" + kFileHead + "\r\na\r\n--Xy\r\n--XyA--XyZ\r\r\n-\r\n--XyZ--",
       done,
       {part("file", "a.txt", "a\r\n--Xy\r\n--XyA--XyZ\r\r\n-")}},
      {"content holding CR LF CR LF",
       "--XyZ\r\n" + kFileHead + "\r\n\r\n\r\nx\r\n\r\n--XyZ--",
       done,
       {part("file", "a.txt", "\r\n\r\nx\r\n")}},
      {"binary content",
       std::string("--XyZ\r\n") + kFileHead + "\r\n" + std::string("\0\xff\r", 3) + "\r\n--XyZ--",
       done,
       {part("file", "a.txt", std::string("\0\xff\r", 3))}},
      {"UTF-8 file name",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"\xe6\x8a\xa5.pdf\"\r\n\r\nx\r\n--XyZ--",
       done,
       {part("file", "\xe6\x8a\xa5.pdf", "x")}},
      {"no parts at all", "--XyZ--", done, {}},
      {"sink stops: the rest is never read",
       "--XyZ\r\n" + kFileHead + "\r\nfirst\r\n--XyZ\r\nbroken header\r\n\r\n",
       stopped,
       {part("file", "a.txt", "first")},
       0},
      {"empty body", "", failed, {}},
      {"no boundary anywhere", "hello world", failed, {}},
      {"body ends inside content",
       "--XyZ\r\n" + kFileHead + "\r\nhalf",
       failed,
       {{{"file", "a.txt"}, "", false}}},
      {"body ends inside the headers", "--XyZ\r\n" + kFileHead, failed, {}},
      {"body ends after the last delimiter",
       "--XyZ\r\n" + kFileHead + "\r\nx\r\n--XyZ",
       failed,
       {part("file", "a.txt", "x")}},
      {"boundary followed by other bytes",
       "--XyZ \r\n" + kFileHead + "\r\nx\r\n--XyZ--",
       failed,
       {}},
      {"LF line ends", "--XyZ\n" + kFileHead + "\nx\n--XyZ--", failed, {}},
      {"header line without colon", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", failed, {}},
      {"empty header name", "--XyZ\r\n: v\r\n\r\nx\r\n--XyZ--", failed, {}},
      {"folded header line", "--XyZ\r\n" + kFileHead + " folded\r\n\r\nx\r\n--XyZ--", failed, {}},
      {"control byte in a header value",
       "--XyZ\r\nContent-Disposition: form-data; name=\"fi\x01le\"\r\n\r\nx\r\n--XyZ--",
       failed,
       {}},
  };
}

std::string header_lines(int count) {
  std::string lines = kFileHead;
  for (int i = 1; i < count; ++i) lines += "X-H" + std::to_string(i) + ": v\r\n";
  return lines;
}

TEST(MultipartParser, TableFedWholeByteByByteAndSplitEverywhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Outcome whole = parse_in_pieces(c.body, {}, c.stop_after);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.parts, c.parts);

    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
    const Outcome single = parse_in_pieces(c.body, bytes, c.stop_after);
    EXPECT_EQ(single.status, c.status);
    EXPECT_EQ(single.parts, c.parts);

    for (std::size_t a = 1; a < c.body.size(); ++a) {
      for (std::size_t b = a + 1; b < c.body.size(); b += 3) {
        const Outcome split = parse_in_pieces(c.body, {a, b}, c.stop_after);
        ASSERT_EQ(split.status, c.status) << "cut at " << a << ", " << b;
        ASSERT_EQ(split.parts, c.parts) << "cut at " << a << ", " << b;
      }
    }
  }
}

TEST(MultipartParser, HeaderFieldCountIsBounded) {
  const std::string ok = "--XyZ\r\n" + header_lines(MULTIPART_HEADERS_MAX) + "\r\nx\r\n--XyZ--";
  EXPECT_EQ(parse_in_pieces(ok, {}, -1).status, MultipartStatus::done);
  const std::string over =
      "--XyZ\r\n" + header_lines(MULTIPART_HEADERS_MAX + 1) + "\r\nx\r\n--XyZ--";
  EXPECT_EQ(parse_in_pieces(over, {}, -1).status, MultipartStatus::failed);
}

TEST(MultipartParser, SkippedPartsGiveNoContent) {
  struct Skipper final : MultipartSink {
    bool begin_part(const MultipartPart& part) override { return part.name == "file"; }
    void part_data(std::string_view bytes) override { seen.append(bytes); }
    bool end_part() override { return true; }
    std::string seen;
  } sink;
  MultipartParser parser("XyZ");
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n" +
                           std::string(100000, 'o') + "\r\n--XyZ\r\n" + kFileHead +
                           "\r\nkept\r\n--XyZ--";
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    parser.feed(std::string_view(body).substr(at, 4096), sink);
  }
  EXPECT_EQ(parser.finish(), MultipartStatus::done);
  EXPECT_EQ(sink.seen, "kept");
}

TEST(MultipartParser, FailureIsFinal) {
  MultipartParser parser("XyZ");
  Recorder sink;
  EXPECT_EQ(parser.feed("--XyZ!!", sink), MultipartStatus::failed);
  EXPECT_EQ(parser.feed("\r\n" + kFileHead + "\r\nx\r\n--XyZ--", sink), MultipartStatus::failed);
  EXPECT_EQ(parser.finish(), MultipartStatus::failed);
  EXPECT_TRUE(sink.parts.empty());
}

TEST(ContentDisposition, Parameters) {
  struct Row {
    const char* value;
    std::optional<std::string> name;
    std::optional<std::string> file_name;
  };
  const Row rows[] = {
      {R"(form-data; name="file"; filename="a.txt")", "file", "a.txt"},
      {R"(form-data; filename="a.txt"; name="file")", "file", "a.txt"},
      {"form-data; name=file; filename=a.txt", "file", "a.txt"},
      {"form-data;name=file ;filename= a b.txt ", "file", "a b.txt"},
      {R"(form-data; NAME="file"; FileName="x")", "file", "x"},
      {R"(form-data; name="file"; filename="")", "file", ""},
      {R"(form-data; name="title")", "title", std::nullopt},
      {"form-data", std::nullopt, std::nullopt},
      {R"(form-data; filename*=UTF-8''x.txt; name="file")", "file", std::nullopt},
      {R"(form-data; name="a;b"; filename="c")", "a;b", "c"},
      {R"(form-data; xname="y"; name="file")", "file", std::nullopt},
      {R"(form-data; name="file"; name="other")", "file", std::nullopt},
      {R"(form-data; name="file"; filename="C:\dir\a.txt")", "file", R"(C:\dir\a.txt)"},
      {R"(form-data; name="file"; filename="a%22b.txt")", "file", "a%22b.txt"},
      {R"(form-data; name="file"; filename="unterminated)", "file", std::nullopt},
      {R"(form-data; flag; name="file")", "file", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const MultipartPart part = parse_content_disposition(row.value);
    EXPECT_EQ(part.name, row.name);
    EXPECT_EQ(part.file_name, row.file_name);
  }
}

TEST(MimeTypes, DownloadContentType) {
  const std::pair<const char*, const char*> rows[] = {
      {"\xe6\x8a\xa5\xe5\x91\x8a.PDF", "application/pdf"},
      {"report.pdf", "application/pdf"},
      {"notes", "application/octet-stream"},
      {".pdf", "application/octet-stream"},  // the only dot comes first
      {"a.", "application/octet-stream"},
      {"archive.tar.GZ", "application/gzip"},
      {"x.DocX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.txt", "text/plain"},
      {"x.unknownext", "application/octet-stream"},
      {"x.md", "text/markdown"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(download_content_type(name), type) << name;
}

}  // namespace
}  // namespace tavren
