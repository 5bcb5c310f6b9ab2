// pelmora-manual-page: writes a manual page from one section of a Markdown
// text, so that a page and the text users read (the README's "Session
// files") never say different things. Run by the build, never installed.
//
//   pelmora-manual-page --page NAME --section N --summary TEXT --heading TITLE
//                       --version V --date D [--see-also PAGE]... --output FILE README.md
//
// The section runs from the line "## TITLE" to the next heading of that
// level or above. What it may hold is what the README uses: paragraphs,
// "###" headings, fenced code blocks, "-" and "1." lists, pipe tables, and
// inline `code`, **bold** and [links](target). A table becomes one tagged
// paragraph per row: its first two cells (the first carried down while it
// is empty) as the tag, its last cell below, and the cells between
// named by their headers.
//
// [SECTION] Inline text
// [SECTION] Blocks
// [SECTION] Command line

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "report.h"

namespace fs = std::filesystem;

namespace
{

// [SECTION] Inline text

// Text as troff prints it: a backslash is the escape character, and in
// literal text a hyphen is a minus sign, as in options and code.
std::string escaped(const std::string &text, bool literal)
{
  std::string out;
  for (const char c : text)
  {
    if (c == '\\')
      out += "\\e";
    else if (c == '-' && literal)
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// One line of Markdown text in troff: `code` and **bold** in bold, links as
// their text (an outside target after it in angle brackets).
std::string inline_text(const std::string &text)
{
  std::string out;
  size_t i = 0;
  while (i < text.size())
  {
    if (text[i] == '`')
    {
      const size_t end = text.find('`', i + 1);
      if (end != std::string::npos)
      {
        out += "\\fB" + escaped(text.substr(i + 1, end - i - 1), true) + "\\fR";
        i = end + 1;
        continue;
      }
    }
    if (text.compare(i, 2, "**") == 0)
    {
      const size_t end = text.find("**", i + 2);
      if (end != std::string::npos)
      {
        out += "\\fB" + inline_text(text.substr(i + 2, end - i - 2)) + "\\fR";
        i = end + 2;
        continue;
      }
    }
    if (text[i] == '[')
    {
      const size_t close = text.find("](", i + 1);
      const size_t end = close == std::string::npos ? close : text.find(')', close + 2);
      if (end != std::string::npos)
      {
        out += inline_text(text.substr(i + 1, close - i - 1));
        const std::string target = text.substr(close + 2, end - close - 2);
        if (!target.empty() && target[0] != '#')
          out += " <" + escaped(target, false) + ">";
        i = end + 1;
        continue;
      }
    }
    out += escaped(std::string(1, text[i]), false);
    ++i;
  }
  return out;
}

// A text line troff takes as text: a line starting with a control
// character would be read as a request.
std::string text_line(const std::string &text)
{
  return !text.empty() && (text[0] == '.' || text[0] == '\'') ? "\\&" + text : text;
}

// [SECTION] Blocks

bool starts_with(const std::string &text, const std::string &prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string trimmed(const std::string &text)
{
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The cells of "| a | `b|c` |": split at bars outside code.
std::vector<std::string> table_cells(const std::string &line)
{
  std::vector<std::string> cells;
  std::string cell;
  bool code = false;
  for (size_t i = 1; i < line.size(); ++i)
  {
    if (line[i] == '`')
      code = !code;
    if (line[i] == '|' && !code)
    {
      cells.push_back(trimmed(cell));
      cell.clear();
    }
    else
      cell += line[i];
  }
  if (!trimmed(cell).empty())
    cells.push_back(trimmed(cell));
  return cells;
}

struct page_writer
{
  std::ostringstream out;
  std::string paragraph; // the text lines of the paragraph (or list item) being read, joined

  void flush()
  {
    if (!paragraph.empty())
      out << text_line(inline_text(paragraph)) << "\n";
    paragraph.clear();
  }
  void text(const std::string &line)
  {
    paragraph += (paragraph.empty() ? "" : " ") + trimmed(line);
  }
  void block(const std::string &request)
  {
    flush();
    out << request << "\n";
  }
};

void write_table(page_writer &w, const std::vector<std::string> &rows)
{
  const std::vector<std::string> header = table_cells(rows[0]);
  std::string carried;
  for (size_t r = 2; r < rows.size(); ++r)
  {
    std::vector<std::string> cells = table_cells(rows[r]);
    cells.resize(header.size());
    if (!cells[0].empty())
      carried = cells[0];
    w.block(".TP");
    std::string tag = carried;
    if (header.size() > 1 && !cells[1].empty())
      tag += (tag.empty() ? "" : " ") + cells[1];
    w.out << text_line(inline_text(tag)) << "\n";
    if (header.size() > 2 && !cells.back().empty())
      w.out << text_line(inline_text(cells.back())) << "\n";
    for (size_t c = 2; c + 1 < header.size(); ++c)
      if (!cells[c].empty())
        w.out << ".br\n" << text_line(inline_text(header[c] + ": " + cells[c])) << "\n";
  }
}

// The section's lines in troff; an empty text when the heading is not found.
std::string section_body(const std::vector<std::string> &lines, const std::string &heading, bool &found)
{
  page_writer w;
  found = false;
  size_t i = 0;
  while (i < lines.size() && lines[i] != "## " + heading)
    ++i;
  if (i == lines.size())
    return "";
  found = true;
  for (++i; i < lines.size(); ++i)
  {
    const std::string &line = lines[i];
    if (starts_with(line, "## ") || starts_with(line, "# "))
      break;
    if (starts_with(line, "```"))
    {
      w.block(".PP\n.RS 4\n.nf");
      for (++i; i < lines.size() && !starts_with(lines[i], "```"); ++i)
        w.out << text_line(escaped(lines[i], true)) << "\n";
      w.block(".fi\n.RE");
      continue;
    }
    if (starts_with(line, "|"))
    {
      std::vector<std::string> rows;
      for (; i < lines.size() && starts_with(lines[i], "|"); ++i)
        rows.push_back(lines[i]);
      --i;
      w.flush();
      if (rows.size() > 2)
        write_table(w, rows);
      w.block(".PP");
      continue;
    }
    if (starts_with(line, "### "))
    {
      w.block(".SS \"" + line.substr(4) + "\"");
      continue;
    }
    if (trimmed(line).empty())
    {
      w.block(".PP");
      continue;
    }
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
      ++digits;
    if (starts_with(line, "- ") || starts_with(line, "* "))
    {
      w.block(".IP \\(bu 2");
      w.text(line.substr(2));
      continue;
    }
    if (digits > 0 && line.compare(digits, 2, ". ") == 0)
    {
      w.block(".IP " + line.substr(0, digits) + ". 4");
      w.text(line.substr(digits + 2));
      continue;
    }
    w.text(line);
  }
  w.flush();
  // A paragraph request that begins the page or comes before another
  // request that starts a paragraph of its own prints nothing; it is
  // dropped so the page reads cleanly.
  std::vector<std::string> written;
  std::istringstream in(w.out.str());
  for (std::string line; std::getline(in, line);)
    written.push_back(line);
  std::string out;
  for (size_t k = 0; k < written.size(); ++k)
  {
    const bool needless = k == 0 || k + 1 == written.size() || starts_with(written[k - 1], ".SS");
    if (written[k] == ".PP" &&
        (needless || starts_with(written[k + 1], ".PP") || starts_with(written[k + 1], ".TP") ||
         starts_with(written[k + 1], ".IP") || starts_with(written[k + 1], ".SS")))
      continue;
    out += written[k] + "\n";
  }
  return out;
}

// [SECTION] Command line

struct options
{
  std::string page, section, summary, heading, version, date, output, input;
  std::vector<std::string> see_also; // "pelmora(1)"
};

bool fail(const std::string &why)
{
  report_line(REPORT_PROGRAM, REPORT_ERROR, "pelmora-manual-page: error: %s", why.c_str());
  return false;
}

bool parse(int argc, char **argv, options &o)
{
  for (int i = 1; i < argc; ++i)
  {
    const std::string a = argv[i];
    std::string *value = a == "--page"      ? &o.page
                         : a == "--section" ? &o.section
                         : a == "--summary" ? &o.summary
                         : a == "--heading" ? &o.heading
                         : a == "--version" ? &o.version
                         : a == "--date"    ? &o.date
                         : a == "--output"  ? &o.output
                                            : nullptr;
    if (a == "--see-also")
    {
      o.see_also.emplace_back();
      value = &o.see_also.back();
    }
    if (value)
    {
      if (i + 1 >= argc)
        return fail(a + " needs a value");
      *value = argv[++i];
    }
    else if (!a.empty() && a[0] == '-')
      return fail("unknown option '" + a + "'");
    else if (o.input.empty())
      o.input = a;
    else
      return fail("one Markdown file only, not also '" + a + "'");
  }
  if (o.page.empty() || o.section.empty() || o.heading.empty() || o.output.empty() || o.input.empty())
    return fail("usage: pelmora-manual-page --page NAME --section N --summary TEXT --heading TITLE "
                "--version V --date D [--see-also PAGE]... --output FILE README.md");
  return true;
}

std::string upper(std::string text)
{
  for (char &c : text)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

} // namespace

int main(int argc, char **argv)
{
  options o;
  if (!parse(argc, argv, o))
    return 1;
  std::ifstream in(o.input);
  if (!in)
    return fail("cannot read '" + o.input + "'"), 1;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
  {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  bool found = false;
  const std::string body = section_body(lines, o.heading, found);
  if (!found)
    return fail("'" + o.input + "' has no section \"## " + o.heading + "\""), 1;

  std::string page = ".TH " + upper(o.page) + " " + o.section + " \"" + o.date + "\" \"pelmora " + o.version +
                     "\" \"" + (o.section == "5" ? "File Formats" : "User Commands") + "\"\n";
  page += ".SH NAME\n" + escaped(o.page, true) + " \\- " + inline_text(o.summary) + "\n";
  page += ".SH DESCRIPTION\n" + body;
  if (!o.see_also.empty())
  {
    page += ".SH \"SEE ALSO\"\n";
    for (size_t k = 0; k < o.see_also.size(); ++k)
    {
      const std::string &ref = o.see_also[k];
      const size_t paren = ref.find('(');
      page += "\\fB" + escaped(ref.substr(0, paren), true) + "\\fR" +
              (paren == std::string::npos ? "" : ref.substr(paren)) + (k + 1 < o.see_also.size() ? ",\n" : "\n");
    }
  }
  // Written beside the target and moved over it whole, so a failed run
  // never leaves half a page that looks up to date.
  const std::string partial = o.output + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << page;
    if (!file.flush())
    {
      std::error_code ec;
      fs::remove(partial, ec);
      return fail("cannot write '" + partial + "'"), 1;
    }
  }
  std::error_code ec;
  fs::rename(partial, o.output, ec);
  if (ec)
    return fail("cannot write '" + o.output + "': " + ec.message()), 1;
  return 0;
}
