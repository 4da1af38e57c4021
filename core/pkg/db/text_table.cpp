/*
 * Renders a table in two passes: the first splits every cell into lines and records the widest per
 * column, the second pads each line to that width. Both must split and count alike, or the borders
 * no longer line up.
 */
#include "core/pkg/db/text_table.h"

#include <algorithm>

namespace vantorelm::db {

namespace {

size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;  // count code points, not bytes
  return n;
}

// Never returns an empty list: "" gives one empty line, and "a\n" gives "a" and "", so a trailing
// newline makes the row taller.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string TextTable::Render() const {
  size_t cols = header_.size();
  // A row may have more cells than the header.
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  std::vector<size_t> widths(cols, 0);
  auto measure = [&](const std::vector<Cell>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      for (const auto& l : Lines(row[i].text)) widths[i] = std::max(widths[i], Width(l));
    }
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);

  std::string rule = "+";
  // Widths 3 and 1 give "+-----+---+".
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";

  std::string out;
  if (!title_.empty()) out += title_ + "\n";
  auto draw = [&](const std::vector<Cell>& row) {
    std::vector<std::vector<std::string>> cells(cols);
    size_t height = 1;
    for (size_t i = 0; i < cols; ++i) {
      cells[i] = i < row.size() ? Lines(row[i].text) : std::vector<std::string>{""};
      height = std::max(height, cells[i].size());
    }
    for (size_t line = 0; line < height; ++line) {
      out += "|";
      for (size_t i = 0; i < cols; ++i) {
        const std::string text = line < cells[i].size() ? cells[i][line] : "";
        // The unsigned subtraction cannot wrap, since `measure` has already seen this line.
        out += " " + text + std::string(widths[i] - Width(text), ' ') + " |";
      }
      out += "\n";
    }
  };
  out += rule + "\n";
  if (!header_.empty()) {
    draw(header_);
    out += rule + "\n";
  }
  for (const auto& r : rows_) draw(r);
  // Without data rows, the last rule drawn is already the bottom border.
  if (!rows_.empty()) out += rule + "\n";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vantorelm::db
