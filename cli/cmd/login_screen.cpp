/*
 * Draws a full-screen login form with ncurses and returns what the user entered, or that they
 * cancelled. One Screen object holds all the state: Open takes over the terminal, Run builds the
 * form and reads keys until a handler yields a decision, and Finish collects the entries and gives
 * the terminal back. Handlers return an empty optional while the form goes on. The password lives
 * in its own string while the form shows asterisks, so edits have to touch both. A resize throws
 * the form away and builds it anew from the saved texts.
 */
#include "cli/cmd/login_screen.h"

#include <form.h>
#include <ncurses.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <sstream>
#include <vector>

namespace vantorelm::cli {

namespace {

constexpr const char* kLogo[] = {
    R"(  __   ____ _ _ __  )",
    R"(  \ \ / / _` | '_ \ )",
    R"(   \ V / (_| | | | |)",
    R"(    \_/ \__,_|_| |_|)",
};

// Numbering starts at 1 because ncurses reserves colour pair 0 for the terminal's default colours.
enum Pair : short { kGreen = 1, kField = 2, kButton = 3 };

// Field indexes in the form, in focus order after the labels.
enum Item { kEmail, kPassword, kCode, kLoginButton, kCancelButton, kItems };

// Place of an input or button in cells, relative to the form's subwindow; Mouse compares clicks
// with it.
struct Spec {
  int row, col, width;
};

// The form library pads a field's buffer with blanks to its full width, so "a@b" in a 30-cell
// field comes back with 27 blanks behind it. Blanks typed at the end go too. A null buffer gives
// an empty string.
std::string Trimmed(const char* buffer) {
  std::string s = buffer != nullptr ? buffer : "";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Removes one whole character, not one byte. For "aé" (61 C3 A9) it drops A9, which is a
// continuation byte, then C3, which is not, and stops with "a" left. An empty string stays empty.
void PopUtf8(std::string& s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;  // the first byte of the character
  }
}

// wcrtomb encodes by the current locale, so Open must have called setlocale before the first key
// arrives.
void PushUtf8(std::string& s, wchar_t wc) {
  char buf[MB_LEN_MAX];
  std::mbstate_t state{};
  const size_t n = std::wcrtomb(buf, wc, &state);
  if (n != static_cast<size_t>(-1)) s.append(buf, n);
}

// Failed reads in a row after which the terminal counts as gone although it
// reports no hang-up.
constexpr int kMaxFailedReads = 100;

// The terminal hung up (or the descriptor is no terminal any more).
bool TerminalGone() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // The zero timeout makes this a look at the present state without waiting. A poll cut short by a
  // signal says nothing about the terminal, so it does not count as gone.
  if (::poll(&p, 1, 0) < 0) return errno != EINTR;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Owns the ncurses screen, its windows and the form. Call Open first and Run only if it succeeded;
// the destructor restores the terminal on every path, and does nothing if Open never got a screen
// or Finish has already torn it down.
class Screen {
 public:
  Screen(std::string username, std::string version) : version_(std::move(version)) { texts_[kEmail] = username; }
  ~Screen() { Teardown(); }

  utils::Error Open() {
    // Both ends are needed: keys are read from standard input and the form is drawn on standard
    // output.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
      return utils::NewError("the login screen needs a terminal");
    }
    // ncurses takes its character encoding from the locale, so this must come before newterm.
    std::setlocale(LC_ALL, "");
    // newterm reports failure by a null pointer, whereas initscr would end the whole program.
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      const char* term = std::getenv("TERM");
      return utils::NewError(std::string("cannot open the terminal (TERM=") + (term ? term : "") + ")");
    }
    set_term(screen_);
    // In raw mode Ctrl-C arrives as character 3 instead of raising SIGINT, which lets Char leave
    // in an orderly way.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED | BUTTON1_RELEASED, nullptr);
    // Without a click interval ncurses does not hold a press back to see whether it becomes a
    // click.
    mouseinterval(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      // Colour 8 exists only with 16 or more colours; others get white. The -1 below stands for
      // the terminal's own background, which use_default_colors makes available.
      const short gray = COLORS >= 16 ? 8 : COLOR_WHITE;
      init_pair(kGreen, COLOR_GREEN, -1);
      init_pair(kField, COLOR_BLACK, gray);
      init_pair(kButton, COLOR_BLACK, COLOR_GREEN);
    }
    return {};
  }

  utils::Result<LoginEntry> Run() {
    Layout();
    // Reads in a row that failed at once: a blocking read fails for good once
    // the terminal is gone, and with SIGHUP ignored nothing else would end
    // the program.
    int failed_reads = 0;
    for (;;) {
      wint_t ch = 0;
      // Special keys come back as KEY_CODE_YES with a key code and typed characters as OK, so the
      // same number can mean two things and `kind` has to pick the handler.
      const int kind = wget_wch(input_win(), &ch);
      if (kind == ERR) {
        if (TerminalGone() || ++failed_reads >= kMaxFailedReads) {
          (void)Finish(false);
          return utils::Unexpected(utils::NewError("the terminal of the login screen is gone"));
        }
        continue;
      }
      failed_reads = 0;
      if (kind == KEY_CODE_YES) {
        if (auto done = Key(static_cast<int>(ch))) return Finish(*done);
      } else {
        if (auto done = Char(static_cast<wchar_t>(ch))) return Finish(*done);
      }
    }
  }

 private:
  // Reading from a window also refreshes it, so keys are read from the form's window while there
  // is one; reading from stdscr could paint over the form. stdscr serves while the terminal is too
  // small.
  WINDOW* input_win() { return form_win_ != nullptr ? form_win_ : stdscr; }

  // Index of the focused input or button, or -1 when no form exists because the terminal is too
  // small. Callers must handle -1 before they use it as an index.
  int Current() const {
    if (form_ == nullptr) return -1;
    FIELD* f = current_field(form_);
    for (int i = 0; i < kItems; ++i) {
      if (fields_[i] == f) return i;
    }
    return -1;
  }

  // Returns whether the user chose Login (true) or Cancel (false), or
  // nothing while the form goes on.
  std::optional<bool> Activate() {
    const int cur = Current();
    if (cur == kLoginButton) return true;
    if (cur == kCancelButton) return false;
    // Enter in a text field moves on to the next one, so the form can be filled in with Enter
    // alone.
    Drive(REQ_NEXT_FIELD);
    return std::nullopt;
  }

  std::optional<bool> Key(int key) {
    const int cur = Current();
    switch (key) {
      case KEY_RESIZE:
        Layout();
        return std::nullopt;
      case KEY_MOUSE:
        return Mouse();
      case KEY_DOWN:
        Drive(REQ_NEXT_FIELD);
        break;
      case KEY_UP:
      case KEY_BTAB:
        Drive(REQ_PREV_FIELD);
        break;
      case KEY_ENTER:
        return Activate();
      case KEY_BACKSPACE:
        Backspace();
        break;
      case KEY_LEFT:
        // password_ can only grow and shrink at its end. The cursor therefore stays behind the
        // last asterisk, and keys that would move it or delete in the middle are ignored in this
        // field.
        if (cur != kPassword) Drive(REQ_PREV_CHAR);
        break;
      case KEY_RIGHT:
        if (cur != kPassword) Drive(REQ_NEXT_CHAR);
        break;
      case KEY_HOME:
        if (cur != kPassword) Drive(REQ_BEG_LINE);
        break;
      case KEY_END:
        Drive(REQ_END_LINE);
        break;
      case KEY_DC:
        if (cur != kPassword) Drive(REQ_DEL_CHAR);
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  std::optional<bool> Char(wchar_t ch) {
    const int cur = Current();
    if (ch == 3) return false;  // Ctrl-C leaves like Cancel, with the terminal restored
    if (ch == L'\t') {
      Drive(REQ_NEXT_FIELD);
      return std::nullopt;
    }
    if (ch == L'\n' || ch == L'\r') return Activate();
    if (ch == 127 || ch == 8) {
      Backspace();
      return std::nullopt;
    }
    // Drops the remaining control characters, typing on a button and typing while there is no
    // form. Ctrl-C is tested above this, so it works even without a form.
    if (ch < 32 || cur == kLoginButton || cur == kCancelButton || cur < 0) return std::nullopt;
    if (cur == kPassword) {
      // The real character goes into password_, and the form gets an asterisk in its place.
      PushUtf8(password_, ch);
      form_driver_w(form_, OK, L'*');
    } else {
      form_driver_w(form_, OK, ch);
    }
    Refresh();
    return std::nullopt;
  }

  void Backspace() {
    if (Current() == kPassword) {
      // With nothing typed there is nothing to delete, and the request must not reach the form.
      if (password_.empty()) return;
      PopUtf8(password_);
      Drive(REQ_END_LINE);
    }
    Drive(REQ_DEL_PREV);
  }

  std::optional<bool> Mouse() {
    MEVENT ev;
    if (getmouse(&ev) != OK || form_ == nullptr) return std::nullopt;
    // A release is reported as well but carries neither of these bits, so pressing and letting go
    // acts once.
    if (!(ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED))) return std::nullopt;
    // Turns screen cells into subwindow cells. On an 80-column terminal the subwindow starts at
    // row 11, column 1, so a click at row 12, column 20 becomes row 1, column 19 and hits the
    // e-mail field, which covers columns 14 to 43.
    const int y = ev.y - sub_y_, x = ev.x - sub_x_;
    for (int i = 0; i < kItems; ++i) {
      const Spec& s = specs_[i];
      if (y == s.row && x >= s.col && x < s.col + s.width) {
        set_current_field(form_, fields_[i]);
        if (i == kPassword) Drive(REQ_END_LINE);
        if (i == kLoginButton) return true;
        if (i == kCancelButton) return false;
        Refresh();
        break;
      }
    }
    return std::nullopt;
  }

  // Sends one editing or movement request to the form and redraws it. Whenever the focus is then
  // on the password, the cursor is put at its end, which keeps the asterisks in step with
  // password_. Without a form it does nothing.
  void Drive(int request) {
    if (form_ == nullptr) return;
    form_driver(form_, request);
    if (Current() == kPassword) form_driver(form_, REQ_END_LINE);
    Refresh();
  }

  void Refresh() {
    if (form_win_ != nullptr) wrefresh(form_win_);
  }

  // Ends the dialogue. The fields must be read before Teardown frees them; after Cancel the entry
  // carries no texts.
  LoginEntry Finish(bool login) {
    LoginEntry entry;
    entry.login = login;
    // The form library edits the current field in a window of its own; this request copies the
    // edits into the field's buffer, without which the last typed text would be missing.
    if (form_ != nullptr) form_driver(form_, REQ_VALIDATION);
    if (login) {
      entry.email = form_ != nullptr ? Trimmed(field_buffer(fields_[kEmail], 0)) : texts_[kEmail];
      entry.code = form_ != nullptr ? Trimmed(field_buffer(fields_[kCode], 0)) : texts_[kCode];
      entry.password = std::move(password_);
    }
    password_.assign(password_.size(), '\0');
    Teardown();
    return entry;
  }

  // Keeps the e-mail and the code across a rebuild of the form. The password needs no saving,
  // since password_ is already its only copy. Without a form the earlier texts stay as they are.
  void SaveTexts() {
    if (form_ == nullptr) return;
    form_driver(form_, REQ_VALIDATION);
    texts_[kEmail] = Trimmed(field_buffer(fields_[kEmail], 0));
    texts_[kCode] = Trimmed(field_buffer(fields_[kCode], 0));
  }

  void FreeForm() {
    if (form_ != nullptr) {
      // The order matters: a posted form cannot be freed, a field still connected to a form cannot
      // be freed, and a subwindow has to go before the window it shares its cells with.
      unpost_form(form_);
      free_form(form_);
      form_ = nullptr;
    }
    for (FIELD*& f : all_fields_) {
      if (f != nullptr) free_field(f);
    }
    all_fields_.clear();
    fields_.fill(nullptr);
    if (sub_win_ != nullptr) delwin(sub_win_);
    if (form_win_ != nullptr) delwin(form_win_);
    sub_win_ = form_win_ = nullptr;
  }

  void Teardown() {
    // A null screen_ marks the work as done, so Finish and the destructor can both call this.
    if (screen_ == nullptr) return;
    FreeForm();
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
  }

  // The focused button is drawn in reverse video, so the user sees which
  // one Enter would press.
  static constexpr const char* kButtonMark = "button";
  static constexpr chtype kButtonLook = COLOR_PAIR(kButton) | A_BOLD;
  static void FocusIn(FORM* form) {
    FIELD* f = current_field(form);
    // Compares addresses, not text: only fields that Button gave this very pointer match, and
    // inputs keep their look.
    if (f != nullptr && field_userptr(f) == kButtonMark) set_field_back(f, kButtonLook | A_REVERSE);
  }
  static void FocusOut(FORM* form) {
    FIELD* f = current_field(form);
    if (f != nullptr && field_userptr(f) == kButtonMark) set_field_back(f, kButtonLook);
  }

  // Centres by the byte length, which equals the cell count for ASCII text. A 20-character logo
  // line in a 40-cell column that starts at 20 is drawn at 20 + (40 - 20) / 2 = 30. Longer text
  // starts at x0 and is cut at `width`.
  static void Centered(int y, int x0, int width, const std::string& text, attr_t attrs) {
    const int len = static_cast<int>(text.size());
    const int x = x0 + std::max(0, (width - len) / 2);
    attron(attrs);
    mvaddnstr(y, x, text.c_str(), std::max(0, std::min(len, width)));
    attroff(attrs);
  }

  FIELD* Label(int row, int col, const char* text) {
    FIELD* f = new_field(1, static_cast<int>(std::string(text).size()), row, col, 0, 0);
    set_field_buffer(f, 0, text);
    // An inactive field is skipped when the focus moves, so labels are only drawn.
    field_opts_off(f, O_ACTIVE);
    set_field_fore(f, COLOR_PAIR(kGreen));
    set_field_back(f, COLOR_PAIR(kGreen));
    all_fields_.push_back(f);
    return f;
  }

  FIELD* Input(Item item, int row, int col, int width, bool grows) {
    FIELD* f = new_field(1, width, row, col, 0, 0);
    // With O_AUTOSKIP a full field would pass the focus on by itself, and with O_BLANK typing at
    // the first position would erase a prefilled text.
    field_opts_off(f, O_AUTOSKIP | O_BLANK);
    if (grows) {
      // A field that is not static scrolls sideways and takes up to 320 characters, while its
      // visible width stays the same.
      field_opts_off(f, O_STATIC);
      set_max_field(f, 320);
    }
    set_field_back(f, COLOR_PAIR(kField));
    specs_[item] = {row, col, width};
    fields_[item] = f;
    all_fields_.push_back(f);
    return f;
  }

  FIELD* Button(Item item, int row, int col, const char* text) {
    const int width = static_cast<int>(std::string(text).size());
    FIELD* f = new_field(1, width, row, col, 0, 0);
    set_field_buffer(f, 0, text);
    field_opts_off(f, O_EDIT | O_AUTOSKIP);
    set_field_back(f, kButtonLook);
    set_field_userptr(f, const_cast<char*>(kButtonMark));
    specs_[item] = {row, col, width};
    fields_[item] = f;
    all_fields_.push_back(f);
    return f;
  }

  // Builds the whole picture for the present terminal size, both at the start and after each
  // resize. Focus and texts have to be taken from the old form before FreeForm destroys it.
  void Layout() {
    int focus = Current();
    SaveTexts();
    FreeForm();
    erase();
    int lines = 0, cols = 0;
    getmaxyx(stdscr, lines, cols);
    // The form leaves 10 rows above it and 3 below, and the middle column leaves 20 cells on
    // either side.
    const int middle_rows = std::max(0, lines - 13);
    const int middle_cols = std::max(0, cols - 40);

    // First row: the logo in the middle column.
    int y = 1;
    for (const char* line : kLogo) Centered(y++, 20, middle_cols, line, COLOR_PAIR(kGreen));
    y += 2;
    Centered(y, 20, middle_cols, " vantorelm", COLOR_PAIR(kGreen));
    // Third row: the version, across all columns.
    Centered(lines - 2, 0, cols, version_, A_NORMAL);
    // stdscr is flushed before the form's window is drawn, so that it cannot cover the form.
    refresh();

    // Second row: the form, across the whole width below 100 cells.
    const int fx = cols < 100 ? 0 : 20;
    const int fw = cols < 100 ? cols : middle_cols;
    const int fy = 10;
    const int fh = middle_rows;
    constexpr int kLabelCol = 2, kFieldCol = 14, kNeedRows = 11, kNeedCols = kFieldCol + 30 + 4;
    // An 80 by 24 terminal just fits in height: 24 - 13 = 11 rows. With less, form_ stays null and
    // keys other than Ctrl-C and a resize have no effect; a later resize restores the texts.
    if (fh < kNeedRows || fw < kNeedCols) {
      Centered(std::min(lines - 1, fy), 0, cols, "terminal too small for the login form", A_NORMAL);
      refresh();
      return;
    }
    form_win_ = newwin(fh, fw, fy, fx);
    // Key decoding is set per window, and the setting on stdscr does not carry over.
    keypad(form_win_, TRUE);
    sub_y_ = fy + 1;
    sub_x_ = fx + 1;
    sub_win_ = derwin(form_win_, fh - 2, fw - 2, 1, 1);

    Label(1, kLabelCol, "E-Mail");
    Input(kEmail, 1, kFieldCol, 30, true);
    Label(3, kLabelCol, "Password");
    Input(kPassword, 3, kFieldCol, 30, true);
    Label(5, kLabelCol, "2FA Code");
    Input(kCode, 5, kFieldCol, 6, false);
    const int inner = fw - 2;
    const int buttons = 7 + 2 + 8;
    // With 80 columns this is (78 - 17) / 2 = 30, so Login covers columns 30 to 36 and Cancel,
    // after a gap of two, 39 to 46.
    const int bx = std::max(0, (inner - buttons) / 2);
    Button(kLoginButton, 8, bx, " Login ");
    Button(kCancelButton, 8, bx + 7 + 2, " Cancel ");
    set_field_buffer(fields_[kEmail], 0, texts_[kEmail].c_str());
    set_field_buffer(fields_[kCode], 0, texts_[kCode].c_str());
    set_field_buffer(fields_[kPassword], 0, std::string(Masked(), '*').c_str());
    // new_form reads the array up to a null pointer, which is added for the call and then taken
    // off the list of owned fields again.
    all_fields_.push_back(nullptr);
    form_ = new_form(all_fields_.data());
    all_fields_.pop_back();
    // The hooks must be in place before post_form, which already calls the first of them for the
    // starting field.
    set_field_init(form_, FocusIn);
    set_field_term(form_, FocusOut);
    set_form_win(form_, form_win_);
    set_form_sub(form_, sub_win_);
    post_form(form_);

    wattron(form_win_, COLOR_PAIR(kGreen));
    box(form_win_, 0, 0);
    const std::string title = " vantorelm Login ";
    mvwaddstr(form_win_, 0, std::max(1, (fw - static_cast<int>(title.size())) / 2), title.c_str());
    wattroff(form_win_, COLOR_PAIR(kGreen));
    curs_set(1);
    // There was no focus to keep on the first call or after a terminal that was too small.
    if (focus < 0) focus = kEmail;
    set_current_field(form_, fields_[focus]);
    form_driver(form_, REQ_END_LINE);
    wrefresh(form_win_);
  }

  // The number of characters typed into the password.
  size_t Masked() const {
    size_t n = 0;
    // Counts the bytes that begin a character: "aé" has three bytes but gives 2, hence two
    // asterisks.
    for (unsigned char c : password_) n += (c & 0xC0) != 0x80;
    return n;
  }

  std::string version_;
  SCREEN* screen_ = nullptr;
  WINDOW* form_win_ = nullptr;
  WINDOW* sub_win_ = nullptr;
  FORM* form_ = nullptr;
  std::vector<FIELD*> all_fields_;
  std::array<FIELD*, kItems> fields_{};
  std::array<Spec, kItems> specs_{};
  std::array<std::string, kItems> texts_;
  std::string password_;
  int sub_y_ = 0, sub_x_ = 0;
};

}  // namespace

utils::Result<LoginEntry> RunLoginScreen(const std::string& username, const std::string& version_line) {
  Screen screen(username, version_line);
  // If Open fails, the Screen still cleans up as it leaves scope.
  if (auto err = screen.Open()) return utils::Unexpected(err);
  return screen.Run();
}

}  // namespace vantorelm::cli
