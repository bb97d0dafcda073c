// Documents that inflate far past what was sent, posted to `corvane server`: a workbook of a
// megabyte or two whose sheet inflates to a gigabyte is refused, and the server's peak resident
// memory grows by less than 100 MB for one such request and by less than 300 MB for three at
// once; a PDF bomb is refused by the memory bound of the child that reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "process_support.hpp"
#include "transform_formats/document_files.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kSheetConfig = R"(name: sheets
interfaces:
  sheet:
    method: POST
    route: /sheet
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_xlsx:
              value: file
              key: rows
  pdf:
    method: POST
    route: /pdf
    actions:
      - name: Read
        hide_metrics: true
        input: a|body|
        post_transforms:
          - parse_pdf:
              value: file
              key: text
)";

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's red zones and its quarantine of freed blocks keep more memory resident.
constexpr long kOneRequestKb = 200 * 1024;
#else
constexpr long kOneRequestKb = 100 * 1024;
#endif

struct SheetServer {
  SheetServer() {
    const auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    std::ofstream(configs / "sheets.yaml") << kSheetConfig;
    PortHolder free_port;
    port = free_port.port();
    free_port.release();
    server = serve_directory(configs, dir.path(), port);
  }
  HttpAnswer post(const std::string& file, const char* route = "/sheet") const {
    return http_request(port, "POST", route, R"({"file":")" + base64::encode(file) + "\"}");
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

// A sheet as a gigabyte of XML, stating a size of `declared` bytes when given.
std::string gigabyte_workbook(Deflated sheet, std::optional<std::uint64_t> declared) {
  if (declared) sheet.size = *declared;
  return xlsx_of_sheet(std::move(sheet));
}

TEST(InflateBounds, AGigabyteSheetIsRefusedWithinTheMemoryBound) {
  SheetServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  // A sheet of 65,536 cells is read: the pools and the reader's first allocations are in the idle
  // figure.
  const std::string small = xlsx_of_sheet(sheet_of_cells(1));
  const HttpAnswer read = served.post(small);
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
  const long idle_kb = status_kb(pid, "VmRSS");
  ASSERT_GT(idle_kb, 0);

  // 1 GiB of sheet XML: many small cells (about 2 MB sent) or one long text (about 1 MB sent),
  // stating their size or a thousand bytes, which leaves only the count of what is inflated to
  // stop them.
  const std::string cells = gigabyte_workbook(sheet_of_cells(1024), 1000);
  struct Case {
    std::string workbook;
    const char* refusal;
  };
  const Case cases[] = {
      {cells, "the cells and strings read take more than 67108864 bytes"},
      {gigabyte_workbook(sheet_of_one_text(1024), 1000),
       "the cells and strings read take more than 67108864 bytes"},
      {gigabyte_workbook(sheet_of_cells(1024), std::nullopt), "part xl/s.xml inflates beyond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_LT(c.workbook.size(), 2'500'000u);
    // The allocator keeps what an earlier request freed on the thread that freed it: each request
    // is measured from what the server holds when it starts.
    const long before_kb = reset_peak(pid);
    const HttpAnswer answer = served.post(c.workbook);
    EXPECT_EQ(answer.status, 500) << answer.body.substr(0, 300);
    EXPECT_NE(answer.body.find(c.refusal), std::string::npos) << answer.body.substr(0, 500);
    const long peak_kb = status_kb(pid, "VmHWM");
    EXPECT_LT(peak_kb - before_kb, kOneRequestKb)
        << "idle " << idle_kb << " kB, before " << before_kb << " kB, peak " << peak_kb << " kB";
    std::cout << "one request: idle " << idle_kb << " kB, before " << before_kb << " kB, peak "
              << peak_kb << " kB\n";
  }

  const long before_kb = reset_peak(pid);
  std::vector<std::thread> clients;
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { statuses[i] = served.post(cells).status; });
  }
  for (auto& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 500);
  const long peak_kb = status_kb(pid, "VmHWM");
  EXPECT_LT(peak_kb - before_kb, 3 * kOneRequestKb)
      << "idle " << idle_kb << " kB, before " << before_kb << " kB, peak " << peak_kb << " kB";
  std::cout << "three at once: idle " << idle_kb << " kB, before " << before_kb << " kB, peak "
            << peak_kb << " kB\n";
  EXPECT_EQ(served.post(small).status, 200);
}

// The PDF reader runs in a child of the server whose address space may grow by 128 MiB: a page
// that inflates to 64 MiB of text to show is refused by that bound, the server's own memory does
// not take it, and an ordinary document still reads in such a child.
TEST(InflateBounds, APdfBombIsRefusedByItsReadersMemoryBound) {
  SheetServer served;
  ASSERT_TRUE(wait_until_live(*served.server, served.port));
  const pid_t pid = served.server->pid();
  const HttpAnswer plain = served.post(make_pdf({"Hello from a PDF"}, true), "/pdf");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.body.find("Hello from a PDF"), std::string::npos) << plain.body;
  const long before_kb = reset_peak(pid);
  const HttpAnswer bomb = served.post(make_pdf_bomb(64), "/pdf");
  EXPECT_EQ(bomb.status, 500) << bomb.body.substr(0, 300);
  EXPECT_NE(bomb.body.find("the PDF could not be read: reading it needs more than 134217728 bytes"),
            std::string::npos)
      << bomb.body.substr(0, 500);
  const long peak_kb = status_kb(pid, "VmHWM");
  EXPECT_LT(peak_kb - before_kb, 32 * 1024) << "before " << before_kb << " kB, peak " << peak_kb;
  EXPECT_EQ(served.post(make_pdf({"Hello again"}), "/pdf").status, 200);
}

}  // namespace
}  // namespace corvane::testing
