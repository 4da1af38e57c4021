// A small text-table renderer for the library's diagnostic dumps.
//
// A table has an optional title, one header row and data rows; cells are
// texts, integers (decimal) or truth values ("true"/"false"). A cell may span
// several lines. `Render` draws ASCII borders with one blank of padding, each
// column as wide as its widest line (counted in code points), text left-aligned.
// A table is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorelm::db {

class TextTable {
 public:
  struct Cell {
    Cell(std::string s) : text(std::move(s)) {}
    Cell(const char* s) : text(s) {}
    Cell(int64_t v) : text(std::to_string(v)) {}
    Cell(int v) : text(std::to_string(v)) {}
    Cell(uint64_t v) : text(std::to_string(v)) {}
    Cell(bool v) : text(v ? "true" : "false") {}
    std::string text;
  };

  void SetTitle(std::string title) { title_ = std::move(title); }
  void AppendHeader(std::vector<Cell> row) { header_ = std::move(row); }
  void AppendRow(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  // The title line (when set), then the bordered table; ends without a newline.
  std::string Render() const;

 private:
  std::string title_;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace vantorelm::db
