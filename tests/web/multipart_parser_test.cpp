#include "web/endpoints/multipart_parser.hpp"

#include <gtest/gtest.h>

#include "web/endpoints/header_parameters.hpp"

namespace quillon::web {
namespace {

using namespace std::string_literals;

// Records every event as text, so two runs can be compared whole.
class Recorder final : public MultipartHandler {
 public:
  std::string events;
  std::expected<bool, Error> onPartBegin(const PartHeaders& headers) override {
    const HeaderValue disposition = parseHeaderValue(headers.field("content-disposition"));
    const auto name = disposition.parameter("name").value_or("?");
    events += "[" + name + "|" + partFileName(disposition).value_or("-") + "|" + headers.field("content-type") + "]";
    return name != "skip";
  }
  std::expected<void, Error> onPartData(std::string_view bytes) override {
    events += bytes;
    return {};
  }
  std::expected<void, Error> onPartEnd() override {
    events += "[end]";
    return {};
  }
};

struct FormCase {
  const char* name;
  std::string boundary;
  std::string body;
  std::string events;  // empty: the form is incomplete
  friend void PrintTo(const FormCase& row, std::ostream* out) { *out << row.name; }
};

const FormCase kForms[] = {
    {"OneFile", "xyz",
     "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
     "Hallo\r\n--xyz--\r\n",
     "[file|a.txt|text/plain]Hallo[end]"},
    {"FieldThenFile", "B",
     "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nvalue\r\n"
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n\x00\x01\r\n\r\n--B--"s,
     "[note|-|]value[end][file|b.bin|]\x00\x01\r\n[end]"s},
    {"HeaderNamesInAnyCaseAndTokens", "b",
     "--b\r\nCONTENT-DISPOSITION: form-data; name=file; filename=c.txt\r\ncontent-TYPE: x/y\r\n\r\nc\r\n--b--",
     "[file|c.txt|x/y]c[end]"},
    {"DotNetStyle", "f3a1",
     "--f3a1\r\nContent-Type: application/pdf\r\nContent-Disposition: form-data; name=file; filename=Pr.pdf; "
     "filename*=utf-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf\r\n\r\n%PDF\r\n--f3a1--\r\n",
     "[file|Prüfbericht März.pdf|application/pdf]%PDF[end]"},
    {"Latin1ExtendedName", "q",
     "--q\r\nContent-Disposition: form-data; name=\"file\"; filename*=ISO-8859-1''Gr%F6%DFe.txt\r\n\r\nx\r\n--q--",
     "[file|Größe.txt|]x[end]"},
    {"PreambleEpilogueAndPadding", "p",
     "ignored preamble\r\n--p  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"p\"\r\n\r\nP\r\n--p--\r\nepilogue",
     "[file|p|]P[end]"},
    {"NearDelimitersAreData", "abc",
     "--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n\"\r\n\r\n\r\n--ab\r\n-abc\r\n--abcd\r\n--abc--",
     "[file|n|]\r\n--ab\r\n-abc\r\n--abcd[end]"},
    {"EmptyContent", "e",
     "--e\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty\"\r\n\r\n\r\n--e--", "[file|empty|][end]"},
    {"SkippedPartIsNotKept", "s",
     "--s\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\nsecret\r\n--s\r\n"
     "Content-Disposition: form-data; name=\"file\"; filename=\"k\"\r\n\r\nkept\r\n--s--",
     "[skip|-|][file|k|]kept[end]"},
    {"WindowsPathKeepsBackslashes", "w",
     "--w\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\a\\x.txt\"\r\n\r\nw\r\n--w--",
     "[file|C:\\Users\\a\\x.txt|]w[end]"},
    {"EscapedQuoteInName", "w",
     "--w\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say \\\"hi\\\".txt\"\r\n\r\nw\r\n--w--",
     "[file|say \"hi\".txt|]w[end]"},
    {"CutBeforeTheClosingDelimiter", "c",
     "--c\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c\"\r\n\r\npartial data", ""},
    {"CutInsideTheHeaders", "c", "--c\r\nContent-Disposition: form-da", ""},
    {"NoDelimiterAtAll", "c", "just some bytes", ""},
};

std::string run(const FormCase& form, const std::vector<std::string_view>& pieces, bool& complete) {
  MultipartParser parser(form.boundary);
  Recorder recorder;
  for (const auto piece : pieces) {
    if (!parser.feed(piece, recorder)) {
      complete = false;
      return recorder.events;
    }
  }
  complete = parser.finish().has_value();
  return recorder.events;
}

class Form : public ::testing::TestWithParam<FormCase> {};

TEST_P(Form, GivesTheSameEventsForEveryCut) {
  const FormCase& form = GetParam();
  const std::string_view body = form.body;
  bool complete = false;
  const std::string whole = run(form, {body}, complete);
  EXPECT_EQ(complete, !form.events.empty());
  if (!form.events.empty()) {
    EXPECT_EQ(whole, form.events);
  }
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    bool cutComplete = false;
    EXPECT_EQ(run(form, {body.substr(0, cut), body.substr(cut)}, cutComplete), whole) << "cut at " << cut;
    EXPECT_EQ(cutComplete, complete) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  bool byteComplete = false;
  EXPECT_EQ(run(form, bytes, byteComplete), whole) << "byte by byte";
  EXPECT_EQ(byteComplete, complete);
}

INSTANTIATE_TEST_SUITE_P(Cases, Form, ::testing::ValuesIn(kForms),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MultipartParser, AnOversizedPartHeaderIsRefused) {
  MultipartParser parser("h");
  Recorder recorder;
  const std::string body = "--h\r\nX: " + std::string(100 * 1024, 'x');
  EXPECT_FALSE(parser.feed(body, recorder));
}

TEST(HeaderValue, BoundaryQuotedOrNot) {
  EXPECT_EQ(parseHeaderValue("multipart/form-data; boundary=abc").parameter("boundary"), "abc");
  EXPECT_EQ(parseHeaderValue("Multipart/Form-Data;boundary=\"a b;c\"").parameter("boundary"), "a b;c");
  EXPECT_EQ(parseHeaderValue("Multipart/Form-Data;boundary=\"a b;c\"").type, "multipart/form-data");
  EXPECT_EQ(parseHeaderValue("text/plain").parameter("boundary"), std::nullopt);
}

TEST(HeaderValue, MalformedExtendedNameFallsBackToThePlainOne) {
  EXPECT_EQ(partFileName(parseHeaderValue("form-data; filename*=utf-8''%ZZ; filename=plain.txt")), "plain.txt");
  EXPECT_EQ(partFileName(parseHeaderValue("form-data; filename*=koi8-r''x; filename=plain.txt")), "plain.txt");
  EXPECT_EQ(partFileName(parseHeaderValue("form-data; name=file")), std::nullopt);
}

}  // namespace
}  // namespace quillon::web
