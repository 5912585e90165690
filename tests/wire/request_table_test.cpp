// The requests of docs/protocol.md against the wire's table of them: the same
// types with the same names, an empty payload where the document writes "—",
// and the `fail` command's operations as the table names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nkm/wire/messages.h"

namespace nkm::wire {
namespace {

std::string ProtocolDocument() {
  std::ifstream file(NKM_PROTOCOL_DOCUMENT);
  EXPECT_TRUE(file) << "cannot read " << NKM_PROTOCOL_DOCUMENT;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text between a heading and the next heading of any level.
std::string Section(const std::string& document, const std::string& heading) {
  const std::size_t start = document.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  const std::size_t end = document.find("\n#", start + heading.size() + 2);
  return document.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct DocumentedRequest {
  int type = 0;
  std::string name;
  bool empty = false;
};

std::vector<DocumentedRequest> DocumentedRequests() {
  const std::string messages = Section(ProtocolDocument(), "## Messages");
  // | 0x02 | `ListCrates` | — | ...
  const std::regex row(R"(\n\| 0x([0-9A-Fa-f]{2}) \| `([A-Za-z]+)` \| ([^|]*) \|)");
  std::vector<DocumentedRequest> rows;
  for (std::sregex_iterator it(messages.begin(), messages.end(), row), end; it != end; ++it) {
    rows.push_back({std::stoi((*it)[1].str(), nullptr, 16), (*it)[2].str(), (*it)[3].str() == "—"});
  }
  return rows;
}

TEST(RequestTable, TheProtocolDocumentListsEveryRequestAsTheTableDoes) {
  const std::vector<DocumentedRequest> documented = DocumentedRequests();
  ASSERT_EQ(documented.size(), kRequests.size()) << "rows of the Messages table";
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    const Request& request = kRequests[i];
    EXPECT_EQ(documented[i].type, static_cast<int>(request.type)) << request.name;
    EXPECT_EQ(documented[i].name, request.name);
    EXPECT_EQ(documented[i].empty, request.payload == RequestPayload::kEmpty) << request.name;
  }
}

TEST(RequestTable, TheFailCommandsOperationsAreTheTablesFaultNames) {
  const std::string document = ProtocolDocument();
  const std::size_t start = document.find("| `fail` |");
  ASSERT_NE(start, std::string::npos);
  const std::string fail_row = document.substr(start, document.find('\n', start) - start);
  const std::size_t list = fail_row.find("Operations: ");
  ASSERT_NE(list, std::string::npos) << fail_row;
  const std::string operations = fail_row.substr(list, fail_row.find('.', list) - list);

  std::string expected = "Operations: ";
  for (const Request& request : kRequests) {
    if (request.fault_name.empty()) continue;
    if (expected.back() != ' ') expected += ", ";
    expected += "`" + std::string(request.fault_name) + "`";
  }
  EXPECT_EQ(operations, expected);
}

// Hello opens every connection and Control takes no injected fault: each
// other request has one, under a name of its own.
TEST(RequestTable, EveryRequestButHelloAndControlTakesAFaultOfItsOwnName) {
  std::vector<std::string_view> names;
  for (const Request& request : kRequests) {
    const bool takes_fault =
        request.type != MessageType::kHello && request.type != MessageType::kControl;
    EXPECT_EQ(!request.fault_name.empty(), takes_fault) << request.name;
    if (request.fault_name.empty()) continue;
    EXPECT_EQ(std::count(names.begin(), names.end(), request.fault_name), 0) << request.name;
    names.push_back(request.fault_name);
  }
}

}  // namespace
}  // namespace nkm::wire
