// The console agent's in-place update of config.toml: its two lines replaced or added, every other
// line kept as it was. The file is the user's too, so the update reads it as TOML reads it: a line
// inside a multi-line string or array is part of a value, never a key, and the keys after a table
// header belong to that table.
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/config_toml.hpp"

namespace kestrin::dashboard {
namespace {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string line(text.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_start(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return line.substr(i);
}

// One statement of the file: its first line and the lines its value runs on to.
struct Statement {
    enum class Kind { blank, comment, header, key_value };
    Kind kind = Kind::blank;
    std::size_t first = 0;  // index of its first line
    std::size_t count = 1;  // number of lines
};

// Reads values across lines: which multi-line string is open, and how many brackets.
class ValueScanner {
  public:
    // Takes in one line of a key/value statement (from its first line on); true when the value
    // goes on past this line.
    bool continues_after(std::string_view line) {
        for (std::size_t i = 0; i < line.size();) {
            if (!open_quote_.empty()) {
                i = past_close(line, i);
                continue;
            }
            const char c = line[i];
            if (c == '#') break;
            if (c == '"' || c == '\'') {
                i = past_string(line, i);
                continue;
            }
            if (c == '[' || c == '{') ++depth_;
            if ((c == ']' || c == '}') && depth_ > 0) --depth_;
            ++i;
        }
        return !open_quote_.empty() || depth_ > 0;
    }

  private:
    // At a quote: past the one-line string, or into the multi-line one it opens.
    std::size_t past_string(std::string_view line, std::size_t i) {
        const std::string triple(3, line[i]);
        if (line.substr(i, 3) == triple) {
            open_quote_ = triple;
            return i + 3;
        }
        for (std::size_t j = i + 1; j < line.size(); ++j) {
            if (line[i] == '"' && line[j] == '\\') {
                ++j;
                continue;
            }
            if (line[j] == line[i]) return j + 1;
        }
        return line.size();
    }
    // Inside a multi-line string: past its close, or the end of the line.
    std::size_t past_close(std::string_view line, std::size_t i) {
        for (std::size_t j = i; j < line.size(); ++j) {
            if (open_quote_[0] == '"' && line[j] == '\\') {
                ++j;
                continue;
            }
            if (line.substr(j, 3) == open_quote_) {
                // A close may be followed by one or two more quotes that belong to the string.
                std::size_t end = j + 3;
                while (end < line.size() && end < j + 5 && line[end] == open_quote_[0]) ++end;
                open_quote_.clear();
                return end;
            }
        }
        return line.size();
    }

    std::string open_quote_;  // the open multi-line string's delimiter, or empty
    int depth_ = 0;           // brackets and braces open in the value
};

std::vector<Statement> statements_of(const std::vector<std::string>& lines) {
    std::vector<Statement> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view start = trim_start(lines[i]);
        Statement st{Statement::Kind::key_value, i, 1};
        if (start.empty()) {
            st.kind = Statement::Kind::blank;
        } else if (start.front() == '#') {
            st.kind = Statement::Kind::comment;
        } else if (start.front() == '[') {
            st.kind = Statement::Kind::header;  // a key never begins with a bracket
        } else {
            ValueScanner value;
            while (value.continues_after(lines[i]) && i + 1 < lines.size()) ++i;
            st.count = i - st.first + 1;
        }
        out.push_back(st);
    }
    return out;
}

// Whether the statement's line sets `key` itself: the key (bare or quoted), blanks, "=".
bool sets_key(std::string_view line, std::string_view key) {
    std::string_view rest = trim_start(line);
    for (const std::string& form :
         {std::string(key), '"' + std::string(key) + '"', '\'' + std::string(key) + '\''}) {
        if (!rest.starts_with(form)) continue;
        const std::string_view after = trim_start(rest.substr(form.size()));
        if (after.starts_with('=')) return true;
    }
    return false;
}

// Where lines that are not there yet go: before the first table header (after the root's last
// key, else above the comments that lead into the header), or at the end without one.
std::size_t insertion_point(const std::vector<Statement>& statements, std::size_t line_count) {
    std::size_t after_last_key = 0;
    bool root_has_key = false;
    for (std::size_t s = 0; s < statements.size(); ++s) {
        const Statement& st = statements[s];
        if (st.kind == Statement::Kind::key_value) {
            after_last_key = st.first + st.count;
            root_has_key = true;
        }
        if (st.kind != Statement::Kind::header) continue;
        if (root_has_key) return after_last_key;
        std::size_t at = s;
        while (at > 0 && statements[at - 1].kind == Statement::Kind::comment) --at;
        return statements[at].first;
    }
    return line_count;
}

}  // namespace

std::string with_agent_credentials(std::string_view text, std::string_view agent_id,
                                   std::string_view agent_key) {
    const std::vector<std::string> lines = split_lines(text);
    const std::vector<Statement> statements = statements_of(lines);
    const std::string id_line = "agent_id = " + toml_basic_string(agent_id);
    const std::string key_line = "agent_key = " + toml_basic_string(agent_key);
    // Every key of the root lies before the insertion point, so what is missing is known there.
    const std::size_t insert_at = insertion_point(statements, lines.size());

    std::string out;
    bool id_done = false;
    bool key_done = false;
    bool in_root = true;
    const auto add_missing = [&] {
        if (!id_done) out += id_line + "\n";
        if (!key_done) out += key_line + "\n";
    };
    for (const Statement& st : statements) {
        if (st.first == insert_at) add_missing();
        if (st.kind == Statement::Kind::header) in_root = false;
        const bool root_key = in_root && st.kind == Statement::Kind::key_value;
        if (root_key && sets_key(lines[st.first], "agent_id")) {
            out += id_line + "\n";
            id_done = true;
        } else if (root_key && sets_key(lines[st.first], "agent_key")) {
            out += key_line + "\n";
            key_done = true;
        } else {
            for (std::size_t i = st.first; i < st.first + st.count; ++i) out += lines[i] + "\n";
        }
    }
    if (insert_at >= lines.size()) add_missing();
    return out;
}

}  // namespace kestrin::dashboard
