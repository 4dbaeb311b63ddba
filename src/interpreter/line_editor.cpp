#include "interpreter/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "interpreter/completion.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/terminal_text.h"

namespace line_editor {
namespace {

constexpr int history_size = 500;

// The line editor's state, owned by this file: the library's editor and history (made by
// the set-up, null before), the prompt and the remote names of the read under way (null
// outside a read), the history file (empty: none), whether an interrupt ended the read, and
// the multibyte decoding of the typed bytes.
EditLine* editor = nullptr;
History* history_list = nullptr;
std::string prompt_text;
remote_names::provider* remote_source = nullptr;
std::string history_file;
bool interrupted = false;
std::mbstate_t decode_state{};

const char* prompt_of(EditLine*) { return prompt_text.c_str(); }

// Characters come through the console's own buffer, so that typed-ahead input is shared with
// the other readers, and an interrupt ends the read instead of being taken inside the
// library (whose frames an exception must not cross).
int next_char(EditLine*, wchar_t* out)
{
    for (;;) {
        const int c = console::read_char_unless_interrupted();
        if (c == -2) {
            interrupted = true;
            decode_state = std::mbstate_t{};
            return -1;
        }
        if (c < 0) return 0;
        const char byte = static_cast<char>(c);
        wchar_t wc;
        const std::size_t r = std::mbrtowc(&wc, &byte, 1, &decode_state);
        if (r == static_cast<std::size_t>(-2)) continue;     // more bytes of one character
        if (r == static_cast<std::size_t>(-1)) {
            decode_state = std::mbstate_t{};
            wc = static_cast<wchar_t>(static_cast<unsigned char>(byte));
        }
        *out = wc;
        return 1;
    }
}

// Says once why no history is kept this run, and keeps none from then on.
void refuse_history(const std::string& path, const char* why)
{
    report_message("ftp: history not used: %s %s\n", terminal::shown(stderr, path).c_str(), why);
    history_file.clear();
}

// The history file is made and read only in a directory of the user's (a link to one
// counts), so that another user cannot hand over a file or directory of theirs.
enum class directory { own, missing, refused };

directory check_directory(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return directory::missing;
    if (S_ISDIR(st.st_mode) && st.st_uid == getuid()) return directory::own;
    refuse_history(dir, "is not a directory of yours");
    return directory::refused;
}

// $XDG_STATE_HOME/ftp/history when that is set, else ~/.ftp_history.
std::string choose_history_file()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        const std::string dir = std::string(state) + "/ftp";
        mkdir(state, 0700);
        directory found = check_directory(state);
        if (found == directory::own) {
            mkdir(dir.c_str(), 0700);
            found = check_directory(dir);
        }
        if (found == directory::own) return dir + "/history";
        if (found == directory::refused) return "";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    return check_directory(home) == directory::own ? std::string(home) + "/.ftp_history" : "";
}

// Opens the history file with `flags`, taking it only when it is a regular file of the
// user's: a link is not followed, and a FIFO is neither waited on at the open nor used
// (O_NONBLOCK changes nothing for a regular file). -1 when there is none or it is refused.
int open_history(int flags)
{
    const int fd = open(history_file.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            refuse_history(history_file, "is not a regular file of yours");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        refuse_history(history_file, "is not a regular file of yours");
        return -1;
    }
    return fd;
}

void load_history()
{
    if (history_file.empty()) return;
    const int fd = open_history(O_RDONLY);
    if (fd < 0) return;
    // The library reads only a named file: the name of the descriptor just checked. Where
    // descriptors have no names, the file is left as it is rather than saved over unread.
    const std::string name = "/dev/fd/" + std::to_string(fd);
    HistEvent ev;
    if (access(name.c_str(), R_OK) == 0)
        history(history_list, &ev, H_LOAD, name.c_str());
    else
        history_file.clear();
    close(fd);
}

void save_history()
{
    if (history_file.empty()) return;
    // Emptied only once it is known to be the user's own; private from then on, also when an
    // older file was readable by others.
    const int fd = open_history(O_WRONLY | O_CREAT);
    if (fd < 0) return;
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return;
    }
    HistEvent ev;
    history(history_list, &ev, H_SAVE_FP, f);
    fclose(f);
}

void show_matches(const std::vector<std::string>& matches)
{
    std::string text = "\n";
    for (std::size_t i = 0; i < matches.size(); i++) {
        if (i > 0) text += "  ";
        text += matches[i];
    }
    text += "\n";
    // Remote names are the server's text.
    fputs(terminal::shown(stdout, text).c_str(), stdout);
    fflush(stdout);
}

std::vector<std::string> candidates_for(const completion::word_at_cursor& word)
{
    switch (word.kind) {
    case completion::word_kind::command: return completion::command_candidates();
    case completion::word_kind::local: return completion::local_candidates(word.text, word.directory);
    case completion::word_kind::remote: {
        if (remote_source == nullptr) return {};
        // A path is completed from a listing of its own directory.
        const std::string directory = completion::split_path(word.text).directory;
        const std::vector<std::string>* names = nullptr;
        try {
            names = remote_names::current(*remote_source, directory);
        } catch (...) {
            // An interrupt or a lost connection during the listing: no completion.
            names = nullptr;
        }
        return names ? completion::remote_candidates(directory, *names) : std::vector<std::string>{};
    }
    case completion::word_kind::none: break;
    }
    return {};
}

// Says, below the line being edited, that the remote listing just taken was cut short; true
// when it did (the line is then drawn again).
bool tell_cut_short(std::size_t kept)
{
    if (!remote_names::take_cut_short_notice()) return false;
    report_message("\nlist of remote names longer than %zu names or %lld MB: stopped, completing from the first %zu\n",
                   remote_names::name_limit, static_cast<long long>(remote_names::byte_limit >> 20), kept);
    return true;
}

// The editor's line holds characters, the completion works on bytes: the line up to the
// cursor in the locale's encoding, with the byte offset where each character starts. A
// character the locale cannot encode (one that next_char took from a byte alone) is that
// byte again.
std::string encode_before_cursor(const LineInfoW* info, std::vector<std::size_t>& starts)
{
    std::string out;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (const wchar_t* p = info->buffer; p < info->cursor; p++) {
        starts.push_back(out.size());
        const std::size_t n = std::wcrtomb(bytes, *p, &state);
        if (n == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            out.push_back(static_cast<char>(*p));
        } else {
            out.append(bytes, n);
        }
    }
    return out;
}

// The replacement as characters for the editor, decoded as next_char decodes typed bytes.
std::wstring decode(const std::string& text)
{
    std::wstring out;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wc;
        const std::size_t r = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2) || r == 0) {
            state = std::mbstate_t{};
            wc = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
            i++;
        } else {
            i += r;
        }
        out.push_back(wc);
    }
    return out;
}

unsigned char complete_word(EditLine* e, int)
{
    std::vector<std::size_t> starts;
    const std::string before = encode_before_cursor(el_wline(e), starts);
    const completion::word_at_cursor word = completion::analyse(before);
    const std::vector<std::string> candidates = candidates_for(word);
    const bool told = tell_cut_short(candidates.size());
    const completion::edit change = completion::complete(word, candidates);
    if (change.changed) {
        // The word is deleted by its count of characters, which is what the editor counts.
        const std::size_t first = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), word.start) - starts.begin());
        el_wdeletestr(e, static_cast<int>(starts.size() - first));
        el_winsertstr(e, decode(change.replacement).c_str());
        return told ? CC_REDISPLAY : CC_REFRESH;
    }
    if (change.matches.size() > 1) {
        show_matches(change.matches);
        return CC_REDISPLAY;
    }
    return told ? CC_REDISPLAY : CC_REFRESH_BEEP;
}

}  // namespace

bool start()
{
    if (editor != nullptr) return true;
    if (!isatty(0) || !isatty(1)) return false;
    // A terminal without cursor motion (or an editor's shell buffer, which edits the line
    // itself) keeps the terminal's own line input.
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return false;
    // Characters beyond ASCII are decoded by the user's locale; only the character type is
    // taken from it, so messages and numbers stay as they are.
    std::setlocale(LC_CTYPE, "");
    editor = el_init("ftp", stdin, stdout, stderr);
    if (editor == nullptr) return false;
    history_list = history_init();
    HistEvent ev;
    history(history_list, &ev, H_SETSIZE, history_size);
    history(history_list, &ev, H_SETUNIQUE, 1);
    history_file = choose_history_file();
    load_history();
    el_set(editor, EL_EDITOR, "emacs");
    el_set(editor, EL_SIGNAL, 0);
    el_set(editor, EL_PROMPT, prompt_of);
    el_set(editor, EL_HIST, history, history_list);
    el_set(editor, EL_GETCFN, next_char);
    el_set(editor, EL_ADDFN, "ftp-complete", "complete a command or file name", complete_word);
    el_set(editor, EL_BIND, "^I", "ftp-complete", nullptr);
    el_set(editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_set(editor, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
    el_set(editor, EL_BIND, "^U", "vi-kill-line-prev", nullptr);
    el_source(editor, nullptr);
    return true;
}

int read_line(const char* prompt, std::string& line, std::size_t limit, remote_names::provider& remote)
{
    prompt_text = prompt;
    interrupted = false;
    // The terminal goes into the editor's mode before the prompt is shown, so that whatever
    // is typed once it shows reaches the editor as typed: left to el_gets, the prompt comes
    // first, and a Ctrl-D typed in the terminal's line mode turns into a NUL byte when the
    // mode changes. What was typed ahead in line mode is taken first, for the same reason.
    console::gather_typed_ahead();
    el_set(editor, EL_PREP_TERM, 1);
    int count = 0;
    remote_source = &remote;
    const char* text = el_gets(editor, &count);
    remote_source = nullptr;
    if (interrupted) {
        el_reset(editor);
        interrupts::take_interrupt();
        // A policy that only counts lets the reading go on: an empty line then.
        line.clear();
        return 1;
    }
    if (text == nullptr || count <= 0) return 0;
    line.assign(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The plain reader takes at most `limit` characters with the line end.
    if (line.size() + 1 > limit) {
        line.clear();
        return 2;
    }
    return 1;
}

void remember(const std::string& line)
{
    if (history_list == nullptr || line.empty()) return;
    HistEvent ev;
    history(history_list, &ev, H_ENTER, line.c_str());
    save_history();
}

}  // namespace line_editor
