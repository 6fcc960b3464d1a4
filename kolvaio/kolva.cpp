/*
 * Turns the header text of an IDX file into a checked KolvaFile record and back, and builds the
 * lookup tables that hang off the record. KolvaOpen reads a bounded part of the file and passes it
 * to KolvaOpenFromBuffer, where HeaderParser fills in the stated values, resolveTemplate settles
 * the block-file template, KolvaValidate checks them and derives the rest, and the fastloop tables
 * come last because they need the decoded bitmask. KolvaCreate goes the other way: it fills a
 * record, validates it, parses its own rendered text as a trial, and then lets KolvaSave write it.
 * KolvaClose releases a record with its tables.
 */
#include "kolvaio/kolva.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_platform.h"

using KolvaInternal::isSeparator;
using KolvaInternal::readInt32;

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Copies text into a fixed field of size bytes; false (field untouched) when
// it does not fit.
bool copyField(char* field, size_t size, const char* text, size_t len) {
  // Equality is refused too, because the closing 0 needs a byte: a field of 8 bytes takes at most
  // 7 characters.
  if (len >= size) return false;
  std::memcpy(field, text, len);
  field[len] = 0;
  return true;
}

bool copyField(char* field, size_t size, const char* text) { return copyField(field, size, text, std::strlen(text)); }

// Copies text with every '%' doubled, so that it stands for itself in a
// block-file template. False when the result does not fit size bytes.
bool copyEscaped(char* out, size_t size, const char* text) {
  size_t n = 0;
  for (const char* p = text; *p; ++p) {
    size_t need = *p == '%' ? 2 : 1;
    // A doubled '%' is written whole or not at all, and the >= keeps one byte for the closing 0.
    if (n + need >= size) return false;
    out[n++] = *p;
    if (*p == '%') out[n++] = '%';
  }
  out[n] = 0;
  return true;
}

// True when the template holds a conversion (a '%' that is not part of "%%").
bool hasConversion(const char* t) {
  for (const char* p = t; *p; ++p) {
    if (*p != '%') continue;
    // The second '%' is stepped over so that it cannot start a conversion itself: in '%%%d' the
    // first two are literal text and the third begins "%d".
    if (p[1] == '%') {
      ++p;
      continue;
    }
    return true;
  }
  return false;
}

// True when every conversion of t has the form "%0" N "x" (or "X") with a
// digit N from 1 to 9; "%%" stands for itself.
bool onlyHexConversions(const char* t) {
  for (const char* p = t; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    // The tests stop at the first mismatch, so a template that ends early fails on its 0 byte and
    // nothing beyond it is read. '%04x' passes; '%x', '%10x' and '%012x' do not.
    if (p[1] != '0' || p[2] < '1' || p[2] > '9' || (p[3] != 'x' && p[3] != 'X')) return false;
    p += 3;
  }
  return true;
}

// True when t is literal text, "%%" and exactly one integer conversion
// "%" ["0"] [width of up to two digits] ("d" | "u" | "x" | "X" | "o").
bool oneIntegerConversion(const char* t) {
  int conversions = 0;
  for (const char* p = t; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    const char* q = p + 1;
    // The optional '0' is taken before the width is counted, so '%012d' passes, while '%123d'
    // stops at the '3' and is refused.
    if (*q == '0') ++q;
    for (int w = 0; w < 2 && *q >= '0' && *q <= '9'; ++w) ++q;
    // strchr also finds the 0 that ends its set, so the second test is needed to refuse a template
    // that stops inside a conversion, such as 'a%04'.
    if (!std::strchr("duxXo", *q) || !*q) return false;
    ++conversions;
    p = q;
  }
  return conversions == 1;
}

// One raw line: start of the line, and the place and original character of
// its first line end (0 at the end of the text).
struct RawLine {
  char* start;
  char* cut;
  char cutChar;
};

// Takes the next line of *cursor (NUL written at its first line end) and
// moves *cursor past the whole run of line ends. Null at the end of the text.
char* takeLine(char** cursor, RawLine* raw) {
  char* p = *cursor;
  // Only the end of the text gives null. A line of blanks comes back as an empty text, which lets
  // callers tell the two apart.
  if (!p || !*p) return nullptr;
  char* e = p;
  while (*e && !isLineEnd(*e)) ++e;
  raw->start = p;
  raw->cut = e;
  // Saved before the 0 is written over it; afterwards the buffer no longer shows which character
  // ended the line.
  raw->cutChar = *e;
  char* next = e;
  while (isLineEnd(*next)) ++next;
  *e = 0;
  *cursor = next;
  // The trim moves the returned pointer and may write more 0 bytes, but raw keeps the untrimmed
  // start and the true line end.
  return KolvaTrim(p);
}

// Next line that is neither empty nor a comment.
char* takeContentLine(char** cursor, RawLine* raw) {
  while (char* line = takeLine(cursor, raw))
    if (*line && *line != '#') return line;
  return nullptr;
}

// Reads a "%d" value: an integer that fits 32 bits at the start of text.
bool parseInt(const char* text, int32_t* out) { return readInt32(text, out); }

// The zero fill is relied on later: KolvaClose can run on a half-filled record because unset
// tables are null, and an all-zero bound is read by KolvaValidate as not given.
KolvaFile* allocFile() {
  auto* f = static_cast<KolvaFile*>(KOLVA_MALLOC(sizeof(KolvaFile)));
  if (f) std::memset(f, 0, sizeof(KolvaFile));
  return f;
}

// The parse of one header text; fail() logs the cause.
struct HeaderParser {
  KolvaFile* file;
  char* cursor;
  // Stays at the start of the buffer while cursor moves, so that a place in the text can be turned
  // into a byte offset.
  char* text;
  // Kept for the message parseHeader logs on failure. It points into the text buffer and is valid
  // only as long as that buffer is.
  const char* lastLine = nullptr;

  bool fail(const char* keyword, const char* why) {
    KOLVA_LOG_ERROR("%s %s", keyword, why);
    return false;
  }

  // The value line of a keyword.
  char* value(const char* keyword) {
    RawLine raw;
    char* v = takeContentLine(&cursor, &raw);
    if (v) lastLine = v;
    if (!v) fail(keyword, "has no value");
    return v;
  }

  bool intValue(const char* keyword, int32_t* out) {
    char* v = value(keyword);
    if (!v) return false;
    if (!parseInt(v, out)) return fail(keyword, "value is not a number");
    return true;
  }

  bool textValue(const char* keyword, char* field, size_t size) {
    char* v = value(keyword);
    if (!v) return false;
    if (!copyField(field, size, v)) return fail(keyword, "value is too long");
    return true;
  }

  // Joins the lines of the field list; *next gets the keyword line that ends
  // it (null at the end of the text).
  bool fields(char** next) {
    char joined[1024];
    size_t n = 0;
    joined[0] = 0;
    *next = nullptr;
    RawLine raw;
    // takeLine is used here, not takeContentLine, so a line starting with '#' inside the list is
    // joined like the others. An empty line adds just a space.
    while (char* line = takeLine(&cursor, &raw)) {
      lastLine = line;
      // A '(' at the start of a line ends the list. The cursor has already passed that line, so it
      // is handed back for run to treat as the next keyword.
      if (*line == '(') {
        *next = line;
        break;
      }
      size_t len = std::strlen(line);
      // Counts the joining space and leaves the last of the 1024 bytes for the 0: with n at 1000,
      // a line of 22 characters still fits and one of 23 does not.
      if (n + 1 + len > 1023) return fail("(fields)", "list is too long");
      joined[n++] = ' ';
      std::memcpy(joined + n, line, len + 1);
      n += len;
    }
    KolvaField* parsed = nullptr;
    int count = KolvaParseFields(joined, file, &parsed);
    // A count of 0 stands for an empty list as well as for a refused field. In both cases there is
    // no array left to free.
    if (count <= 0) return fail("(fields)", "has no valid field");
    file->fields = parsed;
    file->nfields = count;
    return true;
  }

  bool run() {
    RawLine raw;
    char* pending = nullptr;
    for (;;) {
      // A keyword line that fields has already taken from the cursor is served first; otherwise it
      // would be lost.
      char* line = pending ? pending : takeContentLine(&cursor, &raw);
      pending = nullptr;
      if (!line) return true;
      lastLine = line;
      if (!std::strcmp(line, "(version)")) {
        if (!intValue(line, &file->version)) return false;
      } else if (!std::strcmp(line, "(box)")) {
        char* v = value(line);
        if (!v) return false;
        if (!KolvaScanfBox(v, &file->box)) return fail(line, "value is not a valid box");
      } else if (!std::strcmp(line, "(bound)")) {
        char* v = value(line);
        if (!v) return false;
        // A bound that does not read as a box is refused by validation.
        KolvaScanfBox(v, &file->bound);
      } else if (!std::strcmp(line, "(fields)")) {
        // A second list would overwrite file->fields and leak the first array.
        if (file->fields) return fail(line, "given twice");
        if (!fields(&pending)) return false;
      } else if (!std::strcmp(line, "(bits)")) {
        if (!textValue(line, file->bitmask_pattern, sizeof file->bitmask_pattern)) return false;
      } else if (!std::strcmp(line, "(bitsperblock)")) {
        if (!intValue(line, &file->bitsperblock)) return false;
        if (file->bitsperblock <= 0) return fail(line, "must be above 0");
      } else if (!std::strcmp(line, "(blocksperfile)")) {
        if (!intValue(line, &file->blocksperfile)) return false;
        if (file->blocksperfile <= 0) return fail(line, "must be above 0");
      } else if (!std::strcmp(line, "(interleave block)")) {
        if (!intValue(line, &file->interleave)) return false;
        if (file->interleave < 0) return fail(line, "must be 0 or more");
      } else if (!std::strcmp(line, "(filename_template)")) {
        if (!textValue(line, file->filename_template, sizeof file->filename_template)) return false;
      } else if (!std::strcmp(line, "(time)")) {
        char* v = value(line);
        if (!v) return false;
        const char* p = v;
        // Each call moves p past the number it read, so the second number and the folder template
        // are found where the one before ended: '0 9 t%03d/' gives 0, 9 and 't%03d/'.
        if (!readInt32(p, &file->time_from) || !readInt32(p, &file->time_to))
          return fail(line, "needs first time, last time and a folder template");
        while (isSpace(*p)) ++p;
        const char* word = p;
        while (*p && !isSpace(*p)) ++p;
        if (p == word) return fail(line, "needs first time, last time and a folder template");
        if (!copyField(file->time_template, sizeof file->time_template, word, size_t(p - word)))
          return fail(line, "folder template is too long");
      } else if (!std::strcmp(line, "(datablocks)")) {
        // The embedded data start right after this line's own line end.
        char* data = raw.cut;
        if (raw.cutChar) data += (raw.cutChar == '\r' && raw.cut[1] == '\n') ? 2 : 1;
        int64_t offset = data - text;
        if (offset > INT32_MAX) return fail(line, "offset is too large");
        file->datablocks_offset = int32_t(offset);
        return true;
      } else {
        // An unknown keyword refuses the whole header instead of being skipped. A second value
        // line after a keyword that takes one line ends up here as well.
        std::printf("Unknown param in line [%s]\n", line);
        std::fflush(stdout);
        return false;
      }
    }
  }
};

// Makes a relative template relative to the IDX file's folder: "./x" and
// ".\x" become folder/x, any other relative template folder/template. A '%'
// of the folder stays literal.
bool resolveTemplate(KolvaFile* file, const char* path) {
  char* t = file->filename_template;
  // No conversion means that the blocks are embedded in the IDX file, so its own path becomes the
  // template. Doubling each '%' of the path keeps hasConversion false for it from then on.
  if (!hasConversion(t)) return copyEscaped(t, KOLVA_MAX_PATH, path);
  bool absolute = isSeparator(t[0]) || (std::isalpha((unsigned char)t[0]) && t[1] == ':');
  if (absolute) return true;
  char folder[KOLVA_MAX_PATH], name[KOLVA_MAX_PATH];
  // With no folder in path the template stays as it is, relative to the current directory.
  if (!KolvaSplitPath(path, folder, name) || !folder[0]) return true;
  const char* rest = t;
  if (t[0] == '.' && isSeparator(t[1])) rest = t + 2;
  char resolved[KOLVA_MAX_PATH];
  // Only the folder is escaped; the conversions in rest must stay active. Folder '/d/100%' with
  // './a/%04x.bin' gives '/d/100%%/a/%04x.bin'.
  if (!copyEscaped(resolved, sizeof resolved, folder)) return false;
  size_t n = std::strlen(resolved);
  int w = std::snprintf(resolved + n, sizeof resolved - n, "/%s", rest);
  if (w < 0 || size_t(w) >= sizeof resolved - n) return false;
  // rest points into t, so the result is built aside and copied back only once it is complete and
  // known to fit.
  std::memcpy(t, resolved, std::strlen(resolved) + 1);
  return true;
}

// Reads the field options into the derived field values. False when the
// codec name does not fit.
bool readOptions(KolvaField* f) {
  // Options are found by substring search, so their order and the text between them do not matter.
  // Values absent from the text are reset to 0 or empty, which makes a repeated call on the same
  // field give the same result.
  const char* o = f->options;
  f->bitfield = std::strstr(o, "bitfield") ? 1 : 0;
  f->codec[0] = 0;
  if (const char* c = std::strstr(o, "compressed")) {
    c += std::strlen("compressed");
    // 'compressed(abc)' gives the codec 'abc' and plain 'compressed' gives 'zip'. Without the
    // closing ')' the rest of the options is taken as the name.
    if (*c == '(') {
      const char* end = std::strchr(c + 1, ')');
      size_t len = end ? size_t(end - (c + 1)) : std::strlen(c + 1);
      if (!copyField(f->codec, sizeof f->codec, c + 1, len)) return false;
    } else {
      std::strcpy(f->codec, "zip");
    }
  }
  f->format = 0;
  if (const char* c = std::strstr(o, "format(")) {
    const char* p = c + std::strlen("format(");
    int32_t v;
    if (readInt32(p, &v)) f->format = v;
  }
  f->min = 0;
  f->max = 0;
  if (const char* c = std::strstr(o, "min")) {
    char* end;
    double v = std::strtod(c + 3, &end);
    // strtod leaves end at its start when no number follows, and the 0 set above then stays.
    if (end != c + 3) f->min = v;
  }
  if (const char* c = std::strstr(o, "max")) {
    char* end;
    double v = std::strtod(c + 3, &end);
    if (end != c + 3) f->max = v;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line helpers

char* KolvaTrim(char* text) {
  if (!text) return nullptr;
  while (isSpace(*text)) ++text;
  // Leading space is skipped by moving the pointer and trailing space is overwritten in place. The
  // result points into the caller's buffer, so it is the original pointer that must be kept for
  // freeing.
  size_t n = std::strlen(text);
  while (n > 0 && isSpace(text[n - 1])) text[--n] = 0;
  return text;
}

char* KolvaNextLine(char** cursor) {
  RawLine raw;
  return takeLine(cursor, &raw);
}

// ---------------------------------------------------------------------------
// Fields

int KolvaParseField(const char* description, KolvaField* field, KolvaFile* owner) {
  field->owner = owner;
  const char* p = description;
  while (isBlank(*p)) ++p;
  const char* name = p;
  while (*p && !isSpace(*p)) ++p;
  if (p == name || !copyField(field->name, sizeof field->name, name, size_t(p - name))) return 0;
  while (isBlank(*p)) ++p;
  const char* type = p;
  while (*p && !isSpace(*p)) ++p;
  if (p == type) return 0;
  const char* typeEnd = p;
  const char* typeName = type;
  // A type without a count is one component. '3*T' gives ndtype 3 and dtype_name 'T', while 'T'
  // alone keeps the 1.
  field->ndtype = 1;
  if (const char* star = static_cast<const char*>(std::memchr(type, '*', size_t(typeEnd - type)))) {
    int32_t n = 0;
    const char* q = type;
    // The number must end exactly at the '*', so '3x*T' is refused instead of being read as 3, and
    // so is '*T', which has no number.
    if (!readInt32(q, &n) || q != star || n <= 0) return 0;
    field->ndtype = n;
    typeName = star + 1;
  }
  if (!copyField(field->dtype_name, sizeof field->dtype_name, typeName, size_t(typeEnd - typeName))) {
    // typeName is not closed by a 0 at the end of the type, so the length has to go into the
    // format.
    KOLVA_LOG_ERROR("Unknown dtype(%.*s)", int(typeEnd - typeName), typeName);
    return 0;
  }
  field->dtype = KolvaParseDType(field->dtype_name);
  if (field->dtype == 0) {
    KOLVA_LOG_ERROR("Unknown dtype(%s)", field->dtype_name);
    return 0;
  }
  while (isBlank(*p)) ++p;
  if (!copyField(field->options, sizeof field->options, p)) return 0;
  return 1;
}

int KolvaParseFields(const char* text, KolvaFile* owner, KolvaField** out) {
  KolvaField* fields = nullptr;
  int count = 0;
  const char* p = text ? text : "";
  while (*p) {
    // '+' separates fields wherever it stands, so a description cannot contain one: an option such
    // as '1e+5' would be cut at the '+'.
    const char* end = std::strchr(p, '+');
    if (!end) end = p + std::strlen(p);
    char desc[128];
    const char* a = p;
    const char* b = end;
    while (a < b && isSpace(*a)) ++a;
    while (b > a && isSpace(b[-1])) --b;
    // Moved on before the empty test below, since a continue with p unchanged would loop forever.
    // An empty piece, as in 'a T + + b T', is dropped.
    p = *end ? end + 1 : end;
    if (a == b) continue;
    bool ok = copyField(desc, sizeof desc, a, size_t(b - a));
    // Stays null both for a description of 128 characters or more and for a failed allocation, so
    // the two share one way out.
    KolvaField* grown = nullptr;
    if (ok) grown = static_cast<KolvaField*>(KOLVA_REALLOC(fields, sizeof(KolvaField) * size_t(count + 1)));
    if (!grown) {
      KOLVA_FREE(fields);
      return 0;
    }
    fields = grown;
    // Reallocated memory is not cleared, and KolvaParseField leaves the values that readOptions
    // derives unset.
    std::memset(&fields[count], 0, sizeof(KolvaField));
    if (!KolvaParseField(desc, &fields[count], owner)) {
      // One bad field discards the whole list. The caller's pointer is written only on success, so
      // it never receives the freed array.
      KOLVA_FREE(fields);
      return 0;
    }
    ++count;
  }
  *out = fields;
  return count;
}

KolvaField* KolvaFindField(KolvaFile* file, const char* name) {
  if (!file || !name) return nullptr;
  // Names are compared exactly, including case, and the first of two equal names wins.
  for (int i = 0; i < file->nfields; ++i)
    if (!std::strcmp(file->fields[i].name, name)) return &file->fields[i];
  return nullptr;
}

int KolvaSetBitmaskPattern(KolvaFile* file, const char* text) {
  // A null text stores the empty pattern and counts as success here; KolvaValidate is what refuses
  // it later.
  return copyField(file->bitmask_pattern, sizeof file->bitmask_pattern, text ? text : "") ? 1 : 0;
}

void KolvaGuessBitmaskPattern(char* text, int32_t d0, int32_t d1, int32_t d2, int32_t d3, int32_t d4) {
  // 64 bits, because a dimension above 2^30 is padded to 2^31. Dimensions of 1 or less stay at 1
  // and get no digit.
  int64_t padded[5];
  const int32_t dims[5] = {d0, d1, d2, d3, d4};
  for (int k = 0; k < 5; ++k) {
    padded[k] = 1;
    while (padded[k] < dims[k]) padded[k] <<= 1;
  }
  int order[5] = {0, 1, 2, 3, 4};
  for (int i = 1; i < 5; ++i)  // stable insertion sort by padded dimension
    for (int j = i; j > 0 && padded[order[j - 1]] > padded[order[j]]; --j) {
      int t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  char digits[KOLVA_MAX_PATTERN];
  size_t n = 0;
  int64_t s = 1;
  for (int i = 0; i < 5; ++i) {
    // s is the sample spacing handled so far, and one digit goes to each axis whose padded size is
    // still larger. Dimensions 4, 2, 1, 1, 1 sort as axes 2, 3, 4, 1, 0: at s = 1 axes 1 and 0
    // give '10', at s = 2 axis 0 gives '0', so digits is '100'.
    while (s < padded[order[i]]) {
      int group[5], g = 0;
      for (int j = i; j < 5; ++j) group[g++] = order[j];
      for (int a = 0; a < g; ++a)  // highest axis number first
        for (int b = a + 1; b < g; ++b)
          if (group[b] > group[a]) {
            int t = group[a];
            group[a] = group[b];
            group[b] = t;
          }
      // The bound leaves room for the 'V' and the closing 0, so text needs KOLVA_MAX_PATTERN
      // bytes.
      for (int a = 0; a < g && n + 2 < sizeof digits; ++a) digits[n++] = char('0' + group[a]);
      s <<= 1;
    }
  }
  text[0] = 'V';
  // Digits were collected from the finest spacing up, but position 1 of a pattern is the coarsest,
  // so they are written backwards: '100' becomes 'V001'.
  for (size_t i = 0; i < n; ++i) text[1 + i] = digits[n - 1 - i];
  text[1 + n] = 0;
}

// ---------------------------------------------------------------------------
// Validation

int KolvaValidate(KolvaFile* f) {
  if (f->version < 1 || f->version > 6) {
    KOLVA_LOG_ERROR("version %d is not valid, it must be between 1 and 6", f->version);
    return 0;
  }
  // Decode the pattern; digits are checked below before any of them is used
  // as an axis.
  const char* pat = f->bitmask_pattern;
  const char* brace = std::strchr(pat, '{');
  int len = int(std::strlen(pat));
  // The 'V' is not counted, so 'V0101' has maxh 4 and 'V01{01}*' has maxh 2. An empty pattern
  // gives -1, which makes the loops up to maxh do nothing until it is refused.
  f->maxh = (brace ? int(brace - pat) : len) - 1;
  std::memset(f->bitmask, 0, sizeof f->bitmask);
  if (len > 0) f->bitmask[0] = int8_t(pat[0]);
  for (int p = 1; p <= f->maxh; ++p) f->bitmask[p] = int8_t(pat[p] - '0');
  if (brace) {
    const char* close = std::strchr(brace, '}');
    int glen = close ? int(close - brace - 1) : 0;
    // The group is laid out again and again over the levels past maxh: 'V01{01}*' puts axis 0 at
    // 3, axis 1 at 4, axis 0 at 5 and so on. growToLevel and KolvaClipBoxToLevel read these
    // entries.
    for (int p = f->maxh + 1, i = 0; glen > 0 && p < KOLVA_MAX_LEVELS; ++p, i = (i + 1) % glen)
      f->bitmask[p] = int8_t(brace[1 + i] - '0');
  }

  if (!KolvaBoxIsValid(f->box)) {
    KOLVA_LOG_ERROR("box not set, it must be be set to (minx,maxx,miny,maxy,minz,maxz) with min and max included");
    return 0;
  }
  KolvaBox zero{KolvaPointFill(0), KolvaPointFill(0)};
  // An all-zero bound is what a header without "(bound)" leaves, and also what KolvaCreate leaves,
  // so the box takes its place.
  if (KolvaBoxEqual(f->bound, zero)) f->bound = f->box;
  if (!KolvaBoxIsValid(f->bound)) {
    KOLVA_LOG_ERROR(
        "bound wrong, it must be be set to (minx,maxx,miny,maxy,minz,maxz) with min and max included");
    return 0;
  }

  if (f->nfields <= 0 || !f->fields) {
    KOLVA_LOG_ERROR("the kolva file has no field set");
    return 0;
  }
  for (int i = 0; i < f->nfields; ++i) {
    KolvaField* fd = &f->fields[i];
    fd->dtype = KolvaParseDType(fd->dtype_name);
    if (fd->dtype <= 0) {
      KOLVA_LOG_ERROR("dtype for field %s not set or is not correct", fd->name);
      return 0;
    }
    if (fd->ndtype < 1) {
      KOLVA_LOG_ERROR("ndtype wrong for field %s, it must be >=1", fd->name);
      return 0;
    }
  }

  if (!pat[0]) {
    KOLVA_LOG_ERROR("wrong KolvaFile bits");
    return 0;
  }
  if (pat[0] != 'V') {
    KOLVA_LOG_ERROR("invaid KolvaFile bits, should start with the V of Kolva!");
    return 0;
  }
  {
    bool ok = true;
    // Accepts 'V', digits from 0 to 4, then either the end or one repeated group: 'V012' and
    // 'V01{01}*' pass, 'V05' and 'V01{}*' do not.
    const char* p = pat + 1;
    while (*p >= '0' && *p <= '4') ++p;
    if (*p == '{') {
      const char* g = ++p;
      while (*p >= '0' && *p <= '4') ++p;
      // A group must repeat at least one digit and end with "}*".
      ok = p > g && p[0] == '}' && p[1] == '*' && p[2] == 0;
    } else {
      ok = *p == 0;
    }
    if (!ok) {
      KOLVA_LOG_ERROR("invalid bitmask_pattern %s", pat);
      return 0;
    }
  }
  if (f->maxh > KOLVA_MAX_MAXH) {
    KOLVA_LOG_ERROR("bitmask_pattern %s has %d positions, at most %d are supported", pat, f->maxh,
                    int(KOLVA_MAX_MAXH));
    return 0;
  }
  int positions[5] = {0, 0, 0, 0, 0};
  // This must follow the digit check above, which is what makes each entry a valid index into
  // positions.
  for (int p = 1; p <= f->maxh; ++p) ++positions[f->bitmask[p]];
  // The spacing of an axis's samples at level 1 is 2^positions and must fit
  // the 32-bit coordinates of points, boxes and level deltas.
  for (int k = 0; k < 5; ++k) {
    if (positions[k] > KOLVA_MAX_AXIS_POSITIONS) {
      KOLVA_LOG_ERROR("bitmask_pattern %s names axis %d %d times, at most %d are supported", pat, k, positions[k],
                      int(KOLVA_MAX_AXIS_POSITIONS));
      return 0;
    }
    f->pow2_box.min[k] = 0;
    // An axis named n times holds 2^n samples counted from 0: 'V001' gives 0..3 on axis 0, 0..1 on
    // axis 1 and 0..0 on the others. The box has to lie inside this, so negative coordinates are
    // refused too.
    f->pow2_box.max[k] = int32_t((int64_t(1) << positions[k]) - 1);
  }
  if (!KolvaBoxContainsBox(f->pow2_box, f->box)) {
    KOLVA_LOG_ERROR("box does not fit the bitmask_pattern %s", pat);
    return 0;
  }

  if (f->bitsperblock < 1) {
    KOLVA_LOG_ERROR("wrong bits per block");
    return 0;
  }
  // Guarantees at least one whole block and keeps the shift by maxh - bitsperblock below from
  // being negative.
  if (f->bitsperblock > f->maxh) {
    KOLVA_LOG_ERROR("vf->bitsperblock(%d) is greater than maxh=%d", f->bitsperblock, f->maxh);
    return 0;
  }
  if (f->bitsperblock > 30) {
    KOLVA_LOG_ERROR("bitsperblock %d is too large, blocks must fit in 32 bits", f->bitsperblock);
    return 0;
  }

  if (!hasConversion(f->filename_template)) {
    if (brace) {
      KOLVA_LOG_ERROR("Kolva files with embedded data cannot contain regex bitmask_pattern");
      return 0;
    }
    // With embedded data one file holds all the blocks, so the stated blocksperfile is replaced by
    // their total: maxh 20 and bitsperblock 16 give 2^4 = 16.
    int64_t bpf = int64_t(1) << (f->maxh - f->bitsperblock);
    if (bpf > INT32_MAX) {
      KOLVA_LOG_ERROR("blocksperfile %lld is not valid", (long long)bpf);
      return 0;
    }
    f->blocksperfile = int32_t(bpf);
  } else {
    const char* t = f->filename_template;
    // Version 6 takes one or more '%0Nx' parts, versions below 5 exactly one integer conversion,
    // and version 5 either form. So '%02x/%04x.bin' passes in 5 and 6 but not in 4, while '%d.bin'
    // passes in 5 and below.
    bool ok = f->version == 6   ? onlyHexConversions(t)
              : f->version == 5 ? onlyHexConversions(t) || oneIntegerConversion(t)
                                : oneIntegerConversion(t);
    if (!ok) {
      KOLVA_LOG_ERROR("filepath %s is not valid. ", t);
      return 0;
    }
  }
  if (f->time_template[0] && !oneIntegerConversion(f->time_template)) {
    KOLVA_LOG_ERROR("time template %s is not valid", f->time_template);
    return 0;
  }
  if (f->blocksperfile <= 0) {
    KOLVA_LOG_ERROR("blocksperfile %d is not valid", f->blocksperfile);
    return 0;
  }
  // The block table has one entry per block and field. The product is formed in 64 bits so that it
  // cannot wrap before the size is compared with the 32-bit limit.
  if (KolvaInternal::blockTableBytes(f->version, int64_t(f->blocksperfile) * f->nfields) > INT32_MAX) {
    KOLVA_LOG_ERROR("blocksperfile %d is not valid", f->blocksperfile);
    return 0;
  }

  // The derived values come last, since they rely on the ranges checked above: bitsperblock of at
  // most 30 keeps this shift inside a positive 32-bit number.
  f->samplesperblock = int32_t(1) << f->bitsperblock;
  f->max_blockdim = 0;
  f->max_bitfielddim = 0;
  for (int i = 0; i < f->nfields; ++i) {
    KolvaField* fd = &f->fields[i];
    fd->owner = f;
    if (!readOptions(fd)) {
      KOLVA_LOG_ERROR("codec name of field %s is too long", fd->name);
      return 0;
    }
    // A codec other than zip, compared without regard to case, is accepted only for a field with
    // format 1.
    if (fd->codec[0] && strcasecmp(fd->codec, "zip") != 0 && fd->format != 1) return 0;
    int64_t blockdim = KolvaGetNumBytes(fd->dtype, fd->ndtype, f->samplesperblock);
    // A field with the bitfield option carries a second part with one bit value for each sample of
    // the block; without the option that part has size 0.
    int64_t bitfielddim = fd->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, f->samplesperblock) : 0;
    if (blockdim == 0) {
      KOLVA_LOG_ERROR("blocks of field %s would hold no byte: its type %s has no bits", fd->name, fd->dtype_name);
      return 0;
    }
    // Both parts and their worst-case compressed sizes must fit 32 bits (a
    // negative size is a count that does not even fit 64 bits).
    using KolvaInternal::compressBound64;
    if (blockdim < 0 || bitfielddim < 0 || compressBound64(blockdim) + compressBound64(bitfielddim) > INT32_MAX) {
      KOLVA_LOG_ERROR("blocks of field %s are too large for bitsperblock %d", fd->name, f->bitsperblock);
      return 0;
    }
    fd->blockdim = int32_t(blockdim);
    fd->bitfielddim = int32_t(bitfielddim);
    if (fd->blockdim > f->max_blockdim) f->max_blockdim = fd->blockdim;
    if (fd->bitfielddim > f->max_bitfielddim) f->max_bitfielddim = fd->bitfielddim;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Opening and closing

namespace {

// Parses and validates header text (cut into lines in place) into a new
// record without its per-level tables; null after logging why.
KolvaFile* parseHeader(const char* path, char* text) {
  if (!path) path = "";
  KolvaFile* f = allocFile();
  if (!f) return nullptr;
  HeaderParser parser{f, text, text};
  // ok is carried through the steps so that a failure skips the rest and ends in one place, which
  // logs the last line and closes the record. The length limit is also what lets path be copied
  // into filename at the end.
  bool ok = text != nullptr && std::strlen(path) < KOLVA_MAX_PATH;
  if (!ok) KOLVA_LOG_ERROR("cannot parse IDX file %.200s", path);
  ok = ok && parser.run();
  // Resolved before validation, so that the checks apply to the template as it will be used.
  if (ok && !resolveTemplate(f, path)) {
    KOLVA_LOG_ERROR("(filename_template) is too long once resolved");
    ok = false;
  }
  if (ok) ok = KolvaValidate(f) != 0;
  if (!ok) {
    KOLVA_LOG_ERROR("parsing file, last line %s", parser.lastLine ? parser.lastLine : "(null)");
    KolvaClose(f);
    return nullptr;
  }
  std::memcpy(f->filename, path, std::strlen(path) + 1);
  return f;
}

}  // namespace

KolvaFile* KolvaOpenFromBuffer(const char* path, char* text) {
  if (!path) path = "";
  // The text is cut up in place, so it must be writable. The record holds copies and no pointers
  // into it, which is why KolvaOpen can free the buffer straight afterwards.
  KolvaFile* f = parseHeader(path, text);
  if (!f) return nullptr;

  int64_t t0 = KolvaPlatformMilliseconds();
  int64_t memsize = 0;
  for (int H = 0; H <= f->maxh; ++H) {
    int m = 0;
    // Level H above 0 has 2^(H-1) addresses, hence H - 1 bits; level 0 passes -1 and gets a table
    // of a single zero entry. A table that cannot be allocated is left null and the open goes on.
    f->fastloop[H] = KolvaCreateFastLoopTable(f, H - 1, &m);
    memsize += m;
  }
  KOLVA_LOG_INFO("fastloop cache built in %d msec memsize=%dkb", int(KolvaPlatformMilliseconds() - t0),
                 int(memsize / 1024));
  return f;
}

namespace {

// Looks for the "(datablocks)" line among the complete lines of text[0,
// size), starting with the line that begins at *lineStart (advanced past
// every line examined). Returns the offset where the embedded data start
// (after the line's end, "\r\n" counting as one end), or -1 when no such
// line is complete yet. ended: the text is the whole file.
int64_t findDatablocks(const char* text, int64_t size, int64_t* lineStart, bool ended) {
  // A line cut off by the end of a chunk is scanned again from its start on the next call, because
  // *lineStart moves only past finished lines.
  int64_t i = *lineStart;
  for (;;) {
    int64_t e = i;
    while (e < size && !isLineEnd(text[e])) ++e;
    if (e == size && !ended) return -1;  // the line may go on in the next chunk
    int64_t a = i, b = e;
    while (a < b && isSpace(text[a])) ++a;
    while (b > a && isSpace(text[b - 1])) --b;
    // Blanks are trimmed by the same rule as in KolvaTrim, so this finds the line that the parser
    // will later recognise.
    if (b - a == 12 && std::memcmp(text + a, "(datablocks)", 12) == 0) {
      if (e == size) return size;
      if (text[e] == '\r' && e + 1 == size && !ended) return -1;  // "\r" may be followed by "\n"
      // Just one line end is skipped. Further line-end bytes may already be block data, so the
      // run-skipping used between header lines would be wrong here.
      return e + ((text[e] == '\r' && e + 1 < size && text[e + 1] == '\n') ? 2 : 1);
    }
    if (e == size) return -1;
    while (e < size && isLineEnd(text[e])) ++e;
    *lineStart = i = e;
    if (i == size) return -1;
  }
}

}  // namespace

KolvaFile* KolvaOpen(const char* path) {
  const int fd = path ? KolvaPlatformOpen(path, KOLVA_OPEN_READ | KOLVA_OPEN_REGULAR, 0) : -1;
  if (fd < 0) {
    if (path && KolvaPlatformLastError() == KOLVA_ERROR_NOT_REGULAR)
      KOLVA_LOG_ERROR("cannot open IDX file %s: not a regular file", path);
    else
      KOLVA_LOG_ERROR("cannot open IDX file %s", path ? path : "(null)");
    return nullptr;
  }
  // The header text is read up to its "(datablocks)" line (embedded data
  // stay on disk for the accesses) and never beyond KOLVA_MAX_HEADER_TEXT.
  const int64_t step = 65536;
  int64_t size = 0, capacity = 0, lineStart = 0, dataStart = -1;
  bool ended = false;
  char* text = nullptr;
  while (!ended && dataStart < 0 && size <= KOLVA_MAX_HEADER_TEXT) {
    if (capacity - size < step) {
      // The extra byte is left out of capacity. It is kept for the 0 written at text[size] after
      // the loop, even when the text fills the buffer.
      char* grown = static_cast<char*>(KOLVA_REALLOC(text, capacity + step + 1));
      if (!grown) {
        KOLVA_FREE(text);
        KolvaPlatformClose(fd);
        return nullptr;
      }
      text = grown;
      capacity += step;
    }
    const int64_t n = KolvaPlatformRead(fd, text + size, step);
    if (n < 0) {
      KOLVA_LOG_ERROR("cannot open IDX file %s", path);
      KOLVA_FREE(text);
      KolvaPlatformClose(fd);
      return nullptr;
    }
    size += n;
    // A read shorter than step is taken as the end of the file. A file of exactly 65536 bytes
    // therefore needs a second read, which gives 0.
    ended = n < step;
    dataStart = findDatablocks(text, size, &lineStart, ended);
  }
  KolvaPlatformClose(fd);
  // size may include embedded data that came in with the last chunk, so once the "(datablocks)"
  // line is found only the part before the data counts against the limit.
  if ((dataStart < 0 ? size : dataStart) > KOLVA_MAX_HEADER_TEXT) {
    KOLVA_LOG_ERROR("cannot open IDX file %s: its header is larger than %d bytes", path,
                    int(KOLVA_MAX_HEADER_TEXT));
    KOLVA_FREE(text);
    return nullptr;
  }
  text[size] = 0;
  KolvaFile* f = KolvaOpenFromBuffer(path, text);
  KOLVA_FREE(text);
  return f;
}

void KolvaClose(KolvaFile* f) {
  if (!f) return;
  KOLVA_FREE(f->fields);
  // Goes over all slots and not just those up to maxh, because a record that failed to parse may
  // have no usable maxh. Unused slots are null and are skipped by the free functions.
  for (int H = 0; H < KOLVA_MAX_LEVELS; ++H) {
    KolvaFreeFastLoopTable(f, f->fastloop[H]);
    KolvaFreeLocCache(f, f->loccache[H]);
  }
  KOLVA_FREE(f);
}

// ---------------------------------------------------------------------------
// Saving and creating

namespace {

// A growing text in memory-hook memory; ok turns false for good when memory
// runs out.
struct TextBuffer {
  char* data = nullptr;
  size_t size = 0, capacity = 0;
  bool ok = true;

  // Frees the text on every way out, including the early returns of the functions that hold a
  // TextBuffer, so data must not be kept beyond it.
  ~TextBuffer() { KOLVA_FREE(data); }

  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    // Formats again after growing. The argument list is started anew each time, since vsnprintf
    // uses it up.
    for (;;) {
      va_list args;
      va_start(args, format);
      // -2 marks that there is no buffer yet and leads to the first allocation; -1 is left for a
      // formatting error, which ends the buffer for good.
      const int n = data ? std::vsnprintf(data + size, capacity - size, format, args) : -2;
      va_end(args);
      if (n == -1) {
        ok = false;
        return;
      }
      if (n >= 0 && size_t(n) < capacity - size) {
        size += size_t(n);
        return;
      }
      // Always enough for the retry, because it adds the needed length to at least the old
      // capacity. The first allocation is 4096; a full 4096 that needs 5000 more grows to 8192 +
      // 5000 + 4096 = 17288.
      const size_t grown = capacity * 2 + size_t(n > 0 ? n : 0) + 4096;
      char* p = static_cast<char*>(KOLVA_REALLOC(data, int64_t(grown)));
      if (!p) {
        ok = false;
        return;
      }
      data = p;
      capacity = grown;
    }
  }
};

// The header text of f as KolvaSave writes it, with templ as its block-file
// template; for embedded data it ends with the "(datablocks)" line.
bool renderHeader(const KolvaFile* f, const char* templ, bool embedded, TextBuffer* out) {
  out->append("(version)\n%d\n", f->version);
  out->append("(box)\n");
  for (int k = 0; k < 5; ++k) out->append("%d %d ", f->box.min[k], f->box.max[k]);
  out->append("\n(fields)\n");
  for (int i = 0; i < f->nfields; ++i) {
    const KolvaField& fd = f->fields[i];
    // From the second field on the line starts with '+', the separator KolvaParseFields splits at
    // once the parser has joined the lines. ndtype is written even when it is 1.
    out->append("%s%s %d*%s %s\n", i ? "+ " : "", fd.name, fd.ndtype, fd.dtype_name, fd.options);
  }
  out->append("(bits)\n%s\n", f->bitmask_pattern);
  out->append("(bitsperblock)\n%d\n", f->bitsperblock);
  out->append("(blocksperfile)\n%d\n", f->blocksperfile);
  if (f->interleave != 0) out->append("(interleave block)\n%d\n", f->interleave);
  out->append("(filename_template)\n%s\n", templ);
  if (f->time_template[0]) out->append("(time)\n%d %d %s\n", f->time_from, f->time_to, f->time_template);
  if (embedded) out->append("(datablocks)\n");
  // The size limit is needed because KolvaSave stores this length in the 32-bit datablocks_offset.
  return out->ok && out->size <= size_t(INT32_MAX);
}

// The template KolvaSave writes for f saved at path: the path itself (every
// '%' doubled) for embedded data. False when it does not fit.
bool savedTemplate(const KolvaFile* f, const char* path, bool embedded, char* templ) {
  if (!embedded) {
    std::memcpy(templ, f->filename_template, KOLVA_MAX_PATH);
    return true;
  }
  return copyEscaped(templ, KOLVA_MAX_PATH, path);
}

}  // namespace

int KolvaSave(KolvaFile* f, const char* path) {
  if (!path || !*path || std::strlen(path) >= KOLVA_MAX_PATH) {
    KOLVA_LOG_ERROR("failed to save kolva file %s", path ? path : "(null)");
    return 0;
  }
  const bool embedded = !hasConversion(f->filename_template);
  char templ[KOLVA_MAX_PATH];
  TextBuffer text;
  if (!savedTemplate(f, path, embedded, templ) || !renderHeader(f, templ, embedded, &text)) {
    KOLVA_LOG_ERROR("failed to save kolva file %s", path);
    return 0;
  }
  char tmp[KOLVA_MAX_PATH + 32];
  // The temporary file sits in the target's folder, so the rename stays within one file system and
  // readers find either the old header or the complete new one. The process id keeps two processes
  // from writing the same temporary file.
  std::snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, int(KolvaPlatformGetPid()));
  FILE* out = std::fopen(tmp, "wb");
  if (!out) {
    char folder[KOLVA_MAX_PATH], name[KOLVA_MAX_PATH];
    // Folders are made only after the first open failed, and the second open decides whether that
    // helped.
    if (KolvaSplitPath(path, folder, name) && folder[0]) KolvaMakeDirs(folder);
    out = std::fopen(tmp, "wb");
  }
  if (!out) {
    KOLVA_LOG_ERROR("failed to save kolva file %s", path);
    return 0;
  }
  bool ok = std::fwrite(text.data, 1, text.size, out) == text.size && !std::ferror(out);
  // fclose stands first so that the file is closed even after a failed write. Its result counts,
  // because buffered bytes may reach the disk only here.
  ok = (std::fclose(out) == 0) && ok;
  if (ok) ok = std::rename(tmp, path) == 0;
  if (!ok) {
    std::remove(tmp);
    KOLVA_LOG_ERROR("failed to save kolva file %s", path);
    return 0;
  }
  // The record changes only after the rename succeeded, so a failed save leaves it as it was. The
  // rendered text ends with the "(datablocks)" line, so its length is the offset where the data
  // start.
  if (embedded) {
    std::memcpy(f->filename_template, templ, sizeof templ);
    f->datablocks_offset = int32_t(text.size);
  }
  std::memcpy(f->filename, path, std::strlen(path) + 1);
  return 1;
}

int KolvaCreate(const char* path, KolvaBox box, const char* fields, const char* pattern, int32_t bitsperblock,
                int32_t blocksperfile, const char* filename_template, int32_t time_from, int32_t time_to,
                const char* time_template) {
  KolvaFile* f = allocFile();
  if (!f) return 0;
  // Logs, closes the record and returns 0 in one step. f must not be used after a call.
  auto failWith = [f](const char* message) {
    KOLVA_LOG_ERROR("%s", message);
    KolvaClose(f);
    return 0;
  };
  f->version = 6;
  if (!KolvaBoxIsValid(box)) return failWith("Cannot create idx, wrong box");
  f->box = box;
  f->nfields = KolvaParseFields(fields, f, &f->fields);
  if (f->nfields <= 0) return failWith("Cannot create idx, wrong fields");

  if (!pattern || !*pattern) {
    int32_t d[5];
    // Sizes are counted from 0 and not from box.min, because the pattern's box starts at 0: a
    // range of 10..99 needs 100 and is padded to 128. The test keeps max + 1 from overflowing.
    for (int k = 0; k < 5; ++k) d[k] = box.max[k] == INT32_MAX ? INT32_MAX : box.max[k] + 1;
    KolvaGuessBitmaskPattern(f->bitmask_pattern, d[0], d[1], d[2], d[3], d[4]);
  } else if (!KolvaSetBitmaskPattern(f, pattern)) {
    return failWith("Cannot create idx, wrong bitmask pattern");
  }
  const char* brace = std::strchr(f->bitmask_pattern, '{');
  int maxh = (brace ? int(brace - f->bitmask_pattern) : int(std::strlen(f->bitmask_pattern))) - 1;
  if (bitsperblock == 0) bitsperblock = 16;
  // A small box has fewer positions than the default of 16 and then becomes a single block: 'V001'
  // gives maxh 3 and so bitsperblock 3. A pattern of just 'V' gives 0 and is refused by the next
  // test.
  if (bitsperblock > maxh) bitsperblock = maxh;
  if (bitsperblock < 1) return failWith("Cannot create idx, wrong bitsperblock");
  f->bitsperblock = bitsperblock;
  if (blocksperfile == 0) blocksperfile = 256;
  if (blocksperfile < 0) return failWith("Cannot create idx, wrong blocks per file");
  f->blocksperfile = blocksperfile;

  if (filename_template && *filename_template) {
    if (!copyField(f->filename_template, sizeof f->filename_template, filename_template))
      return failWith("Cannot create idx, wrong filename template");
  } else {
    char folder[KOLVA_MAX_PATH], name[KOLVA_MAX_PATH];
    if (!path || !KolvaSplitPath(path, folder, name)) return failWith("Cannot create idx, wrong filename template");
    // Cuts the last extension only, so 'a.b.idx' gives the base name 'a.b'.
    if (char* dot = std::strrchr(name, '.')) *dot = 0;
    char base[KOLVA_MAX_PATH];
    if (!copyEscaped(base, sizeof base, name)) return failWith("Cannot create idx, wrong filename template");
    // The number of bits in a block number, which decides how many hexadecimal digits the
    // generated file name needs.
    int nbits = maxh - bitsperblock;
    char suffix[256] = "";
    if (nbits == 0) {
      std::strcpy(suffix, "/%01x.bin");
    } else {
      // Rounded up to whole hexadecimal digits of 4 bits: 14 bits become 16 and take '/%04x.bin'.
      nbits = (nbits + 3) / 4 * 4;
      if (nbits <= 8)
        std::strcpy(suffix, "/%02x.bin");
      else if (nbits <= 12)
        std::strcpy(suffix, "/%03x.bin");
      else if (nbits <= 16)
        std::strcpy(suffix, "/%04x.bin");
      else {
        // The last four digits cover 16 bits and each folder level '/%02x' adds 8. For 24 bits k
        // is 1, for 28 it is (11 >> 3) + 1 = 2, which gives 32 bits, enough for 28.
        int k = ((nbits - 17) >> 3) + 1;
        for (int i = 0; i < k && std::strlen(suffix) + 6 < sizeof suffix - 10; ++i) std::strcat(suffix, "/%02x");
        std::strcat(suffix, "/%04x.bin");
      }
    }
    // The leading './' ties the block files to the folder of the IDX file, since resolveTemplate
    // replaces it when the header is opened.
    int w = std::snprintf(f->filename_template, sizeof f->filename_template, "./%s%s", base, suffix);
    if (w < 0 || size_t(w) >= sizeof f->filename_template)
      return failWith("Cannot create idx, wrong filename template");
  }
  if (time_template) {
    f->time_from = time_from;
    f->time_to = time_to;
    if (!copyField(f->time_template, sizeof f->time_template, time_template))
      return failWith("Cannot create idx, wrong time template");
  }
  if (!KolvaValidate(f)) return failWith("Cannot create idx, cannot validate the file");
  // What is saved must open again: the header text is read back first.
  {
    const bool embedded = !hasConversion(f->filename_template);
    char templ[KOLVA_MAX_PATH];
    TextBuffer text;
    if (!path || !savedTemplate(f, path, embedded, templ) || !renderHeader(f, templ, embedded, &text))
      return failWith("Cannot create idx, cannot validate the file");
    // The trial parse writes 0 bytes into this text, so it cannot be saved afterwards; KolvaSave
    // renders its own copy.
    KolvaFile* again = parseHeader(path, text.data);
    if (!again) return failWith("Cannot create idx, cannot validate the file");
    KolvaClose(again);
  }
  if (!KolvaSave(f, path)) {
    KOLVA_LOG_ERROR("Cannot create idx, cannot save the file in %s", path ? path : "(null)");
    KolvaClose(f);
    return 0;
  }
  KolvaClose(f);
  return 1;
}

// ---------------------------------------------------------------------------
// File-level geometry

KolvaPoint KolvaGetHzRangeDims(const KolvaFile* f, uint64_t from, uint64_t to) {
  KolvaPoint d = KolvaPointFill(1);
  if (to <= from) return d;
  int c = KolvaLog2(to - from);
  // From 0 the range covers levels 0 to c, so positions 1 to c vary. Otherwise it lies within one
  // level h, where the lowest c address bits belong to positions h - c to h - 1. With 'V001', 0..8
  // gives 4 x 2 samples, and 4..8 is level 3 with positions 1 and 2, so 4 x 1.
  int h = from == 0 ? c + 1 : KolvaGetHzLevel(from);
  for (int p = h - c; p <= h - 1; ++p) {
    if (p < 1 || p >= KOLVA_MAX_LEVELS) continue;
    int a = f->bitmask[p];
    // Stops doubling at 2^30, the largest power of two that a 32-bit coordinate holds.
    if (a >= 0 && a < 5 && d[a] < (1 << 30)) d[a] *= 2;
  }
  return d;
}

namespace {

KolvaBox growToLevel(const KolvaFile* f, KolvaBox b, int H) {
  for (int p = f->maxh + 1; p <= H && p < KOLVA_MAX_LEVELS; ++p) {
    int a = f->bitmask[p];
    if (a < 0 || a >= 5) continue;
    // A level past maxh doubles the samples along its axis, so sample i covers 2i and 2i + 1:
    // 0..99 becomes 0..199. The work is done in 64 bits and cut to INT32_MAX. For H up to maxh the
    // box is returned unchanged.
    int64_t mn = int64_t(b.min[a]) * 2, mx = int64_t(b.max[a]) * 2 + 1;
    b.min[a] = int32_t(mn > INT32_MAX ? INT32_MAX : mn);
    b.max[a] = int32_t(mx > INT32_MAX ? INT32_MAX : mx);
  }
  return b;
}

}  // namespace

KolvaBox KolvaGetBox(const KolvaFile* f, int H) { return growToLevel(f, f->box, H); }

KolvaBox KolvaGetPow2Box(const KolvaFile* f, int H) { return growToLevel(f, f->pow2_box, H); }

int KolvaGetPointDim(const KolvaFile* f) {
  int dim = 0;
  // The result is one more than the highest axis with more than one sample, so flat axes below it
  // still count: 100 x 1 x 50 gives 3, and a single sample gives 0.
  for (int k = 0; k < 5; ++k)
    if (int64_t(f->box.max[k]) - f->box.min[k] + 1 != 1) dim = k + 1;
  return dim;
}

int KolvaClipBoxToLevel(KolvaPoint* nsamples, int maxh, const KolvaFile* f, KolvaBox* box, int H) {
  if (!box || !nsamples || !f || !KolvaBoxIsValid(*box) || H < 0 || H > maxh || maxh >= KOLVA_MAX_LEVELS) return 0;
  // At a maxh beyond the file's, the pattern goes on past its own positions;
  // an axis named more often than validation allows has coordinates and
  // spacings beyond 32 bits.
  int positions[5] = {0, 0, 0, 0, 0};
  for (int p = 1; p <= maxh; ++p) {
    const int a = f->bitmask[p];
    if (a >= 0 && a < 5 && ++positions[a] > KOLVA_MAX_AXIS_POSITIONS) return 0;
  }
  KolvaPoint delta = KolvaGetLevelDelta(f->bitmask, maxh, H);
  KolvaBox lb = KolvaGetLevelBox(f->bitmask, maxh, H);
  KolvaBox s = KolvaBoxIntersection(*box, lb);
  if (!KolvaBoxIsValid(s)) return 0;
  s = KolvaAlignBox(s, lb.min, delta);
  // Valid before the alignment does not mean valid after it: a box that lies between two samples
  // of the level holds none. *box and *nsamples are written only on success, so a caller's values
  // survive a 0.
  if (!KolvaBoxIsValid(s)) return 0;
  KolvaPoint n;
  // Both ends are samples, hence the + 1: 4..8 with a delta of 4 holds (8 - 4) / 4 + 1 = 2.
  for (int k = 0; k < 5; ++k) n[k] = (s.max[k] - s.min[k]) / delta[k] + 1;
  if (KolvaPointProduct(n) == 0) return 0;
  *box = s;
  *nsamples = n;
  return 1;
}

// ---------------------------------------------------------------------------
// Fastloop tables

namespace {

// Axis of bitmask position p, or -1 outside the decoded bitmask or for an
// entry that names no axis (the rule of KolvaZToPoint).
inline int positionAxis(const int8_t* bitmask, int p) {
  if (p < 1 || p >= KOLVA_MAX_LEVELS) return -1;
  const int a = bitmask[p];
  return a >= 0 && a < 5 ? a : -1;
}

}  // namespace

// The point of Z address z is linear in the bits of z (bit i is bit k of
// the coordinate on the axis of position L - i, k counting the earlier bits
// of that axis), and z + 1 differs from z in its trailing one bits and the
// zero above them. So the increment of entry z depends only on t, the
// number of trailing ones of z: bit t rises, bits 0 to t - 1 fall. The
// table is those b steps laid out by doubling: entries 2^k .. 2^(k+1) - 2
// repeat entries 0 .. 2^k - 2, and entry 2^k - 1 is step k.
KolvaFastLoopTable* KolvaCreateFastLoopTable(const KolvaFile* file, int L, int* memsize) {
  // At most 10 bits keeps a table to 1024 entries. For a larger L it describes just the lowest 10
  // address bits, and the step across its end is not in it.
  int b = L < 0 ? 0 : L > 10 ? 10 : L;
  auto* table = static_cast<KolvaFastLoopTable*>(KOLVA_MALLOC(sizeof(KolvaFastLoopTable)));
  if (!table) return nullptr;
  if (memsize) *memsize = 12;
  table->n = 1 << b;
  table->dims = 2;
  table->increments = static_cast<KolvaPoint*>(KOLVA_MALLOC(sizeof(KolvaPoint) * size_t(table->n)));
  if (!table->increments) {
    KOLVA_FREE(table);
    return nullptr;
  }
  if (memsize) *memsize += 20 * table->n;
  KolvaPoint steps[10];
  KolvaPoint fallen = KolvaPointFill(0);  // the value of bits 0 .. t - 1
  int32_t counter[5] = {0, 0, 0, 0, 0};
  for (int t = 0; t < b; ++t) {
    // With 'V0101' and L = 4, bit 0 is on axis 1, bit 1 on axis 0 and bit 2 on axis 1 again. The
    // steps are (0,+1), (+1,-1) and (-1,+1), which lead from (0,0) to (0,1), (1,0), (1,1) and
    // (0,2).
    steps[t] = KolvaPointFill(0);
    const int a = positionAxis(file->bitmask, L - t);
    if (a >= 0) steps[t][a] = int32_t(1) << counter[a];
    for (int k = 0; k < 5; ++k) {
      steps[t][k] -= fallen[k];
      if (steps[t][k] != 0 && k + 1 > table->dims) table->dims = k + 1;
    }
    // Comes after the step is formed, because bit t itself rises at step t and falls only in the
    // later ones. The counter goes up here so that the next bit on this axis weighs twice as much.
    if (a >= 0) fallen[a] += int32_t(1) << counter[a]++;
  }
  KolvaPoint* inc = table->increments;
  // With s0, s1, s2 as steps the table grows from s0 to s0 s1 s0 and then to s0 s1 s0 s2 s0 s1 s0.
  // The copied part lies entirely before half, so source and target do not overlap.
  for (int k = 0; k < b; ++k) {
    const int32_t half = int32_t(1) << k;
    inc[half - 1] = steps[k];
    std::memcpy(inc + half, inc, sizeof(KolvaPoint) * size_t(half - 1));
  }
  // The last entry has no following address within the table, and the loop above leaves it unset.
  inc[table->n - 1] = KolvaPointFill(0);
  return table;
}

void KolvaFreeFastLoopTable(const KolvaFile* /*file*/, KolvaFastLoopTable* table) {
  if (!table) return;
  KOLVA_FREE(table->increments);
  KOLVA_FREE(table);
}

// ---------------------------------------------------------------------------
// Loc cache

KolvaLocCache* KolvaBuildLocCache(KolvaFile* f, int H, int* memsize) {
  auto* cache = static_cast<KolvaLocCache*>(KOLVA_MALLOC(sizeof(KolvaLocCache)));
  if (!cache) return nullptr;
  // Cleared so that KolvaFreeLocCache can run when the memory for a later axis runs out.
  std::memset(cache, 0, sizeof(*cache));
  int64_t bytes = 40;
  if (H != f->maxh) KolvaAssertFailed(__FILE__, __LINE__, "H==MaxH");
  const uint64_t top = uint64_t(1) << H;
  for (int a = 0; a < 5; ++a) {
    // The arrays are indexed by the coordinate itself and not by its distance from box.min, so
    // they reach from 0 past box.max: a maximum of 99 gives 128 entries.
    int32_t d = KolvaNextPowerOfTwo(f->box.max[a] + 1);
    uint64_t* z = d > 0 ? static_cast<uint64_t*>(KOLVA_MALLOC(int64_t(d) * 8)) : nullptr;
    int32_t* t = d > 0 ? static_cast<int32_t*>(KOLVA_MALLOC(int64_t(d) * 4)) : nullptr;
    // These two arrays are not attached to the cache yet, so they are freed by hand before the
    // arrays of the earlier axes go with the cache.
    if (!z || !t) {
      KOLVA_FREE(z);
      KOLVA_FREE(t);
      KolvaFreeLocCache(f, cache);
      return nullptr;
    }
    cache->zbits[a] = z;
    cache->hzshift[a] = t;
    cache->entries[a] = d;
    bytes += 12 * int64_t(d);
    KolvaPoint p = KolvaPointFill(0);
    for (int32_t j = 0; j < d; ++j) {
      p[a] = j;
      // Each position belongs to one axis, so the Z address of a whole point is the OR of its five
      // entries.
      z[j] = KolvaPointToZ(f->bitmask, H, p);
      // The bit at H gives z = 0 a defined result: with H = 4 it yields 5, while z = 4 yields 3.
      // Since trailing zeros of an OR are the smallest of its parts, the value for a whole point
      // is the minimum over its axes.
      t[j] = 1 + __builtin_ctzll(z[j] | top);
    }
  }
  if (memsize) *memsize = int(bytes > INT32_MAX ? INT32_MAX : bytes);
  return cache;
}

int KolvaCreateLocCache(KolvaFile* f) {
  if (!f) return 0;
  int64_t t0 = KolvaPlatformMilliseconds();
  int memsize = 0;
  // The old cache is freed before the new one is built, so pointers into it end here. When memory
  // runs out the slot is left null.
  KolvaFreeLocCache(f, f->loccache[f->maxh]);
  f->loccache[f->maxh] = KolvaBuildLocCache(f, f->maxh, &memsize);
  int64_t t1 = KolvaPlatformMilliseconds();
  KOLVA_LOG_INFO("loc cache built in %d msec memsize=%dkb", int(t1 - t0), memsize / 1024);
  return 1;
}

void KolvaFreeLocCache(KolvaFile* /*file*/, KolvaLocCache* cache) {
  if (!cache) return;
  for (int a = 0; a < 5; ++a) {
    KOLVA_FREE(cache->zbits[a]);
    KOLVA_FREE(cache->hzshift[a]);
  }
  KOLVA_FREE(cache);
}

// ---------------------------------------------------------------------------
// File information

void KolvaPrintInfo(const KolvaFile* f, const char* prefix) {
  if (!f) return;
  const char* p = prefix ? prefix : "";
  // The size of a block file is estimated as its block table plus all its blocks at full,
  // uncompressed size, with the bitfield part of each field included.
  const int64_t headerSize = KolvaInternal::blockTableBytes(f->version, int64_t(f->blocksperfile) * f->nfields);
  int64_t fileSize = headerSize;
  for (int i = 0; i < f->nfields; ++i)
    fileSize += (int64_t(f->fields[i].blockdim) + f->fields[i].bitfielddim) * f->blocksperfile;
  // The range tests keep the shifts defined for a record that was not validated. With maxh 24,
  // bitsperblock 16 and 256 blocks per file there are 2^24 samples, 256 blocks and 1 file.
  const uint64_t samples = f->maxh >= 0 && f->maxh < 64 ? uint64_t(1) << f->maxh : 0;
  const uint64_t blocks = f->bitsperblock >= 0 && f->bitsperblock < 64 ? samples >> f->bitsperblock : 0;
  const uint64_t filesPerTimestep = f->blocksperfile > 0 ? blocks / uint64_t(f->blocksperfile) : 0;
  // Both ends count, so 0 to 9 is 10 timesteps; the widening keeps far-apart times from
  // overflowing.
  const int64_t timesteps = int64_t(f->time_to) - f->time_from + 1;
  const int64_t storageMb = int64_t((filesPerTimestep * uint64_t(fileSize)) >> 20);

  KOLVA_LOG_INFO("%sKolva file infos                                             ", p);
  KOLVA_LOG_INFO("%snumber of timesteps                                    %d    ", p, int32_t(timesteps));
  KOLVA_LOG_INFO("%sbitmask_pattern                                        %s    ", p, f->bitmask_pattern);
  KOLVA_LOG_INFO("%sresolution range                                       [0,%d]", p, f->maxh);
  KOLVA_LOG_INFO("%sestimated number of files  for each timestep           %d    ", p, int32_t(filesPerTimestep));
  KOLVA_LOG_INFO("%suncompressed file dimension for each timestep          %d    ", p, int32_t(fileSize));
  KOLVA_LOG_INFO("%sestimated uncompressed disk storage for each timestep  %d mb ", p, int32_t(storageMb));
  for (int i = 0; i < f->nfields; ++i) {
    const KolvaField& field = f->fields[i];
    KOLVA_LOG_INFO("%sField %s dtype(%s) ndtype(%d) blockdim(%d) bitfielddim(%d)", p, field.name, field.dtype_name,
                   field.ndtype, field.blockdim, field.bitfielddim);
  }
}
