// The request records, the query records, the answer writers and decode_api_message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "server/api_error.hpp"
#include "server/api_records.hpp"

namespace tavren {
namespace {

// ---- Request records ----

struct SearchCase {
  const char* body;
  bool ok;
  std::vector<std::int64_t> ids = {};
  std::string query = "";
  std::uint64_t limit = 8;
};

TEST(RequestRecords, SearchRequest) {
  const SearchCase cases[] = {
      {R"({"query":"q"})", true, {}, "q", 8},
      {R"({"query":"q","collectionIds":[1,-2,1],"limit":0})", true, {1, -2, 1}, "q", 0},
      {R"({"limit":18446744073709551615,"query":""})", true, {}, "", 18446744073709551615u},
      {R"({"query":"q","extra":{"deep":[null,{"x":1}]}})", true, {}, "q", 8},
      {R"({"query":"q","collectionIds":[9223372036854775807,-9223372036854775808]})",
       true,
       {9223372036854775807, std::numeric_limits<std::int64_t>::min()},
       "q",
       8},
      {R"({"query":"q","limit":-0})", true, {}, "q", 0},
      {R"({})", false},
      {R"({"query":null})", false},
      {R"({"query":"q","limit":null})", false},
      {R"({"query":"q","collectionIds":null})", false},
      {R"({"query":"a","query":"a"})", false},
      {R"({"query":"q","extra":1,"extra":2})", false},
      {R"({"extra":1,"query":"q","extra":1})", false},
      {R"({"query":"q","e\u0078tra":1,"extra":2})", false},  // equal once decoded
      {R"({"query":"q","limit":-1})", false},
      {R"({"query":"q","limit":1.0})", false},
      {R"({"query":"q","limit":1e2})", false},
      {R"({"query":"q","limit":18446744073709551616})", false},
      {R"({"query":"q","limit":"8"})", false},
      {R"({"query":"q","collectionIds":[1.5]})", false},
      {R"({"query":"q","collectionIds":[9223372036854775808]})", false},
      {R"({"query":"q","collectionIds":["1"]})", false},
      {R"({"query":"q","collectionIds":1})", false},
      {R"({"query":1})", false},
      {R"(["q",[],8])", false},
      {R"("q")", false},
      {R"(null)", false},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto value = parse_json(c.body);
    ASSERT_TRUE(value.ok());
    SearchRequest request;
    auto read = read_json_record(*value, request);
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error());
    if (!c.ok) continue;
    EXPECT_EQ(request.collection_ids, c.ids);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.limit, c.limit);
  }
}

TEST(RequestRecords, FaultDescriptionsNameTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"a","query":"b"})", "duplicate field `query`"},
      {R"({"query":"a","x":1,"x":2})", "duplicate field `x`"},
      {R"({"limit":1})", "missing field `query`"},
      {R"({"query":"q","limit":-1})", "-1"},
      {R"({"query":"q","limit":1.5})", "floating point `1.5`"},
  };
  for (const auto& [body, fragment] : cases) {
    SCOPED_TRACE(body);
    SearchRequest request;
    auto read = read_json_record(*parse_json(body), request);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(fragment), std::string::npos) << read.error();
    EXPECT_NE(read.error().find("line 1 column"), std::string::npos) << read.error();
  }
}

template <class T>
bool reads(const char* body, T& out) {
  auto value = parse_json(body);
  EXPECT_TRUE(value.ok()) << body;
  return value.ok() && read_json_record(*value, out).ok();
}

TEST(RequestRecords, NullOnlyWhereAccepted) {
  {
    JoinRequestCreate r;
    EXPECT_TRUE(reads(R"({"deviceName":"d","deviceTokenHash":"h","claimSecret":"c","shareSecret":null})", r));
    EXPECT_FALSE(r.share_secret.has_value());
    EXPECT_TRUE(reads(R"({"deviceName":"d","deviceTokenHash":"h","claimSecret":"c","shareSecret":"s"})", r));
    EXPECT_EQ(r.share_secret, "s");
    JoinRequestCreate fresh;
    EXPECT_FALSE(reads(R"({"deviceName":null,"deviceTokenHash":"h","claimSecret":"c"})", fresh));
    EXPECT_FALSE(reads(R"({"deviceName":"d","claimSecret":"c"})", fresh));
  }
  {
    ShareCreateRequest r;
    EXPECT_TRUE(reads(R"({"endpoints":["a","b"]})", r));
    EXPECT_EQ(r.endpoints, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(r.auto_approve_read);
    EXPECT_FALSE(r.expires_in_hours.has_value());
    ShareCreateRequest n;
    EXPECT_TRUE(reads(R"({"endpoints":[],"expiresInHours":null,"autoApproveRead":true})", n));
    EXPECT_TRUE(n.auto_approve_read);
    EXPECT_FALSE(n.expires_in_hours.has_value());
    ShareCreateRequest h;
    EXPECT_TRUE(reads(R"({"endpoints":[],"expiresInHours":24})", h));
    EXPECT_EQ(h.expires_in_hours, 24u);
    ShareCreateRequest bad;
    EXPECT_FALSE(reads(R"({"endpoints":[],"expiresInHours":-1})", bad));
    EXPECT_FALSE(reads(R"({"endpoints":[],"expiresInHours":2.5})", bad));
    EXPECT_FALSE(reads(R"({"endpoints":[],"autoApproveRead":null})", bad));
    EXPECT_FALSE(reads(R"({"endpoints":[1]})", bad));
    EXPECT_FALSE(reads(R"({"autoApproveRead":true})", bad));
  }
  {
    UpdateDeviceRequest r;
    EXPECT_TRUE(reads(R"({})", r));
    EXPECT_FALSE(r.name || r.scope || r.revoked);
    UpdateDeviceRequest n;
    EXPECT_TRUE(reads(R"({"name":null,"scope":null,"revoked":null})", n));
    EXPECT_FALSE(n.name || n.scope || n.revoked);
    UpdateDeviceRequest s;
    EXPECT_TRUE(reads(R"({"scope":"manage","revoked":false,"name":"x"})", s));
    EXPECT_EQ(s.scope, DeviceScope::Manage);
    EXPECT_EQ(s.revoked, false);
    EXPECT_EQ(s.name, "x");
    for (const char* bad : {R"({"scope":"Manage"})", R"({"scope":"admin"})", R"({"scope":" read"})",
                            R"({"scope":1})", R"({"revoked":0})", R"({"name":"a","name":null})"}) {
      UpdateDeviceRequest b;
      EXPECT_FALSE(reads(bad, b)) << bad;
    }
  }
  {
    ResolveJoinRequest r;
    EXPECT_TRUE(reads(R"({"scope":"owner"})", r));
    EXPECT_EQ(r.scope, DeviceScope::Owner);
    EXPECT_FALSE(reads(R"({})", r));
    EXPECT_FALSE(reads(R"({"scope":null})", r));
  }
  {
    SourceWindowRequest r;
    EXPECT_TRUE(reads(R"({"collectionId":1,"documentId":2,"startOrd":-3,"limit":4})", r));
    EXPECT_EQ(r.start_ord, -3);
    EXPECT_EQ(r.limit, 4u);
    EXPECT_FALSE(reads(R"({"collectionId":1,"documentId":2,"startOrd":0,"limit":-1})", r));
    EXPECT_FALSE(reads(R"({"collectionId":1,"documentId":2,"startOrd":0})", r));
  }
  {
    DocumentStatusRequest r;
    EXPECT_TRUE(reads(R"({"documentIds":[]})", r));
    EXPECT_FALSE(reads(R"({"documentIds":null})", r));
    CreateCollectionRequest c;
    EXPECT_TRUE(reads(R"({"name":"n","description":null})", c));
    EXPECT_FALSE(c.description.has_value());
    EXPECT_TRUE(reads(R"({"name":"n","description":"d"})", c));
    EXPECT_EQ(c.description, "d");
    CreateCollectionRequest d;
    EXPECT_FALSE(reads(R"({"description":"d"})", d));
    JoinRequestClaim claim;
    EXPECT_TRUE(reads(R"({"claimSecret":"s","other":[1,2,{"a":null}]})", claim));
    EXPECT_EQ(claim.claim_secret, "s");
  }
}

// ---- Query records ----

TEST(QueryRecords, Tables) {
  struct Case {
    const char* query;
    bool ok;
    bool include_deleted = false;
    std::optional<std::uint64_t> limit = std::nullopt;
    std::uint64_t offset = 0;
  };
  const Case cases[] = {
      {"", true},
      {"includeDeleted=true", true, true},
      {"includeDeleted=false&limit=%2B5&offset=0", true, false, 5, 0},
      {"limit=+5", false},  // "+" reads as a space
      {"limit=007&x=1&y=2&&", true, false, 7, 0},
      {"limit=7&x=1&x=2", false},
      {"x&limit=7&x", false},
      {"x=1&%78=1", false},  // equal once decoded
      {"include%44eleted=true", true, true},
      {"limit=18446744073709551615", true, false, 18446744073709551615u},
      {"includeDeleted=1", false},
      {"includeDeleted=True", false},
      {"includeDeleted=", false},
      {"includeDeleted", false},
      {"limit=", false},
      {"limit=-1", false},
      {"offset=-0", false},
      {"limit=1%20", false},
      {"limit=18446744073709551616", false},
      {"limit=1&limit=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    DocumentListQuery out;
    auto read = read_query_record(c.query, out);
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error());
    if (!c.ok) continue;
    EXPECT_EQ(out.include_deleted, c.include_deleted);
    EXPECT_EQ(out.limit, c.limit);
    EXPECT_EQ(out.offset, c.offset);
  }
  PageQuery page;
  EXPECT_TRUE(read_query_record("includeDeleted=yes&offset=3", page).ok());  // not its key
  EXPECT_EQ(page.offset, 3u);
  IncludeDeletedQuery include;
  EXPECT_TRUE(read_query_record("limit=x", include).ok());
  EXPECT_FALSE(include.include_deleted);
}

// ---- Answer records ----

Document sample_document() {
  Document d;
  d.id = 7;
  d.collection_id = -2;
  d.name = "a\"b\\c.txt";
  d.ext = "txt";
  d.size = 9223372036854775807;
  d.sha256 = "ab";
  d.status = "ready";
  d.n_chunks = 3;
  d.created_at = 10;
  d.updated_at = 11;
  return d;
}

TEST(AnswerRecords, DocumentFormsByteForByte) {
  Document d = sample_document();
  EXPECT_EQ(to_json(d),
            R"({"id":7,"collectionId":-2,"name":"a\"b\\c.txt","ext":"txt","size":9223372036854775807,)"
            R"("sha256":"ab","status":"ready","nChunks":3,"createdAt":10,"updatedAt":11,)"
            R"("deletedAt":null,"error":null})");
  d.already_exists = true;
  d.ext.reset();
  d.deleted_at = 12;
  d.error = "坏\n";
  EXPECT_EQ(to_json(d),
            R"({"id":7,"collectionId":-2,"name":"a\"b\\c.txt","ext":null,"size":9223372036854775807,)"
            R"("sha256":"ab","status":"ready","nChunks":3,"createdAt":10,"updatedAt":11,)"
            "\"deletedAt\":12,\"error\":\"坏\\n\",\"alreadyExists\":true}");
  TrashDocument trashed{sample_document(), "集"};
  EXPECT_EQ(to_json(trashed),
            R"({"id":7,"collectionId":-2,"name":"a\"b\\c.txt","ext":"txt","size":9223372036854775807,)"
            R"("sha256":"ab","status":"ready","nChunks":3,"createdAt":10,"updatedAt":11,)"
            "\"deletedAt\":null,\"error\":null,\"collectionName\":\"集\"}");
  SourceWindow window{sample_document(), {{0, "x"}, {1, "y"}}};
  EXPECT_EQ(to_json(window), std::string("{\"document\":")
                                 .append(to_json(sample_document()))
                                 .append(R"(,"chunks":[{"ord":0,"text":"x"},{"ord":1,"text":"y"}]})"));
}

TEST(AnswerRecords, OtherRecordsByteForByte) {
  ServerInfo info{"sid", "ident", "名", "1.0.4", 2, "Y2E", true, false, true, "bge-m3"};
  EXPECT_EQ(to_json(info),
            "{\"serverId\":\"sid\",\"identity\":\"ident\",\"name\":\"名\",\"version\":\"1.0.4\","
            "\"protocolVersion\":2,\"tlsCa\":\"Y2E\",\"initialized\":true,\"ready\":false,"
            "\"modelPresent\":true,\"model\":\"bge-m3\"}");
  EXPECT_EQ(to_json(ModelStatus{"bge-m3", true, false, std::nullopt}),
            R"({"name":"bge-m3","ready":true,"downloading":false,"error":null})");
  Collection c{1, "c", std::nullopt, "ready", 2, 3, 0, 4, 5, std::nullopt};
  EXPECT_EQ(to_json(c),
            R"({"id":1,"name":"c","description":null,"status":"ready","docCount":2,"chunkCount":3,)"
            R"("totalBytes":0,"createdAt":4,"updatedAt":5,"deletedAt":null})");
  EXPECT_EQ(to_json(Device{"d1", "n", DeviceScope::Manage, 0, std::nullopt, false}),
            R"({"id":"d1","name":"n","scope":"manage","createdAt":0,"lastSeenAt":null,"revoked":false})");
  Share share{"s1", {"https://a:1", "b"}, true, 1, 2, std::nullopt};
  EXPECT_EQ(to_json(share),
            R"({"id":"s1","endpoints":["https://a:1","b"],"autoApproveRead":true,"createdAt":1,)"
            R"("expiresAt":2,"stoppedAt":null})");
  EXPECT_EQ(to_json(ShareCreated{"s1", "link", 9, false}),
            R"({"shareId":"s1","share":"link","expiresAt":9,"autoApproveRead":false})");
  JoinRequest request;
  request.id = "j";
  request.device_name = "dev";
  request.status = JoinRequestStatus::Rejected;
  request.created_at = 1;
  request.expires_at = 2;
  request.resolved_at = 3;
  EXPECT_EQ(to_json(request),
            R"({"id":"j","deviceName":"dev","status":"rejected","scope":null,"shareId":null,)"
            R"("deviceId":null,"createdAt":1,"expiresAt":2,"resolvedAt":3})");
  const std::string result = to_json(JoinRequestResult{request, info});
  EXPECT_TRUE(result.starts_with("{\"request\":{\"id\":\"j\""));
  EXPECT_NE(result.find("},\"server\":{\"serverId\":\"sid\""), std::string::npos);
  EXPECT_EQ(to_json(std::vector<Device>{}), "[]");
  EXPECT_EQ(to_json(std::vector<SourceChunk>{{1, "a"}, {2, "b"}}),
            R"([{"ord":1,"text":"a"},{"ord":2,"text":"b"}])");
}

TEST(AnswerRecords, ScoresAreShortestRoundTripAndNonFiniteIsNull) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1.0 / 60 + 1.0 / 61, "0.03306010928961749"},
      {0.016666666666666666, "0.016666666666666666"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [score, text] : cases) {
    SCOPED_TRACE(text);
    SearchHit hit{1, 2, "d", "t", 0, score};
    EXPECT_EQ(to_json(hit), std::string(R"({"collectionId":1,"documentId":2,"documentName":"d",)")
                                .append(R"("text":"t","ord":0,"score":)")
                                .append(text)
                                .append("}"));
    if (std::isfinite(score)) {
      EXPECT_EQ(std::stod(text), score);
    }
  }
}

TEST(AnswerRecords, StringEscaping) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all.append("\"\\/\x7f中");
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7f中\"");
}

// Plain runs are skipped a word at a time: an escape must be found at every offset of a
// word, next to bytes that only look close to one.
TEST(AnswerRecords, StringEscapingAtEveryOffset) {
  const std::pair<char, std::string> cases[] = {
      {'\x00', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"}, {'"', "\\\""},
      {'\\', "\\\\"}, {' ', " "}, {'!', "!"}, {'#', "#"}, {'[', "["}, {']', "]"},
      {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xff', "\xff"}};
  for (const char fill : {'a', '\x9c'}) {
    for (const auto& [byte, escaped] : cases) {
      for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, fill);
        text[at] = byte;
        std::string out;
        append_json_string(out, text);
        const std::string expected =
            "\"" + std::string(at, fill) + escaped + std::string(19 - at, fill) + "\"";
        EXPECT_EQ(out, expected) << "byte " << static_cast<int>(static_cast<unsigned char>(byte))
                                 << " at " << at;
      }
    }
  }
}

TEST(ApiMessage, ErrorBodyAndDecoding) {
  const HttpResponse response = api_error_response(409, "共享\n\"x\"");
  EXPECT_EQ(response.status, 409u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.body, "{\"message\":\"共享\\n\\\"x\\\"\"}");
  auto round = decode_api_message(response.body);
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, "共享\n\"x\"");

  const std::pair<const char*, const char*> good[] = {
      {R"({"message":"m"})", "m"},
      {" \t\r\n{\"a\":[1,{\"b\":null}],\"message\":\"\\u4e2d\",\"c\":true} \n\n", "中"},
      {R"({"message":""})", ""},
  };
  for (const auto& [body, text] : good) {
    SCOPED_TRACE(body);
    auto decoded = decode_api_message(body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, text);
  }
  for (const char* body : {R"({})", R"({"message":null})", R"({"message":1})",
                           R"({"message":"a","message":"a"})", R"({"message":"a","x":1,"x":1})",
                           R"({"message":"a"} x)",
                           R"({"message":"a"}{})", R"(["m"])", R"("m")", "", R"({"message":"a")",
                           R"({"other":[1,}, "message":"a"})", "\f{\"message\":\"a\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_api_message(body).ok());
  }
}

TEST(ApiErrors, FixedMappings) {
  EXPECT_EQ(join_error_response("加入申请过多，请稍后重试").status, 429);
  EXPECT_EQ(join_error_response("请求太频繁").status, 429);
  EXPECT_EQ(join_error_response("分享链接无效").status, 400);
  EXPECT_EQ(join_error_response("分享链接无效").message, "分享链接无效");
  const std::tuple<StoreError, unsigned, std::string> devices[] = {
      {StoreError::device_not_found(), 404, "设备不存在"},
      {StoreError::owner_device_requires_host(), 403, "所有者设备只能在主机本机管理"},
      {StoreError::host_owner_device_immutable(), 403, "不能修改主机所有者设备"},
      {StoreError::device_revoked(), 409, "请先恢复该成员设备"},
  };
  for (const auto& [error, status, text] : devices) {
    const ApiError mapped = device_error_response(error);
    EXPECT_EQ(mapped.status, status);
    EXPECT_EQ(mapped.message, text);
  }
  const ApiError failed =
      task_join_error_response(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.message.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace tavren
