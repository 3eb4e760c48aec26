// SPDX-License-Identifier: MIT
// Editing CONFIG.SYS: load it whole into a text buffer, find a statement, add a directory to
// its path list in place, write it back whole.
//
// The configuration text buffer holds the file's bytes, then a Ctrl-Z end marker and a NUL,
// with TEXT_ROOM bytes of room for growth. Lines end at CR, LF, Ctrl-Z or NUL; any run of CR
// and LF separates two lines; the text ends at its first Ctrl-Z, and what stands behind that
// marker is carried along unchanged by every edit but never searched.
#pragma once

#include <cstdint>

constexpr char CTRL_Z = '\x1A';

// Byte-string helpers. Only the letters a-z and A-Z are folded; no locale is consulted.

// The one case fold of the program's logic: a-z onto A-Z, or A-Z onto a-z; every other byte
// as it is. Inline: the lookup folds a byte at a time.
constexpr char UpperCase(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char LowerCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Changes a-z into A-Z in place.
void UpperCaseText(char* text);
// Compares at most count bytes with A-Z folded onto a-z, other bytes as unsigned values;
// returns <0, 0 or >0.
int CompareIgnoringCase(const char* a, const char* b, std::uint32_t count);

// In-place text primitives over NUL-terminated strings. They allocate nothing and never
// look at the size of the buffer: the caller keeps the room that a longer text needs.

// The number of bytes before the NUL.
std::uint32_t TextLength(const char* text);
// Moves the string at position, NUL included, by shift bytes (right when positive). Bytes
// that the move does not overwrite keep their old values.
void ShiftText(char* position, std::int32_t shift);
// Removes the blanks and tabs at the start of text.
void TrimLeading(char* text);
// Copies count bytes, first to last, and no NUL. The destination does not overlap the source
// or lies before it.
void CopyBytes(char* destination, const char* source, std::uint32_t count);
// Replaces the bytes from spanStart up to spanEnd with replacement (a string outside the text)
// and moves the rest of the text to fit. spanStart == spanEnd inserts.
void ReplaceSpan(const char* replacement, char* spanStart, char* spanEnd);
// Inserts insertion (a string outside the text) at position and moves the rest of the text, up
// to its NUL at end, to fit: ReplaceSpan with an empty span, for a caller that knows where the
// text ends and so spares a pass to find it. Returns the new position of the NUL.
char* InsertText(const char* insertion, char* position, char* end);

// Load and store.

// Room that a loaded text has behind the file's bytes.
constexpr std::uint32_t TEXT_ROOM = 4096;

// Loads the whole file into a new heap block of its size plus TEXT_ROOM and normalises its
// end: a Ctrl-Z is added when there is none, and a last line is given CR LF when the text
// holds neither CR nor LF, or only LFs or only CRs of which the last stands just before a
// Ctrl-Z. *text receives the block, which the caller frees. Returns 0, or
// ERROR_FILE_NOT_FOUND (missing file, or a failed close), ERROR_NOT_ENOUGH_MEMORY,
// ERROR_READ_FAULT, ERROR_INVALID_DATA (the file holds a NUL byte), or the open's or the
// size query's error; on failure *text is null.
std::uint32_t LoadTextFile(const char* path, char** text);

// Writes the string *text, without its NUL, as the whole new content of the file, all or
// nothing: the old content stays when anything fails. Returns 0, the open's or the close's
// error, or ERROR_WRITE_FAULT when the write fails.
std::uint32_t StoreTextFile(const char* path, char* const* text);

// Statement lookup.

// Statement kinds; SET HELP's key text is "SET HELP=".
constexpr std::uint16_t STMT_SET_HELP = 213;
constexpr std::uint32_t KEY_BUFFER_SIZE = 64;
// A line or value buffer: 1023 characters and the NUL.
constexpr std::uint32_t LINE_BUFFER_SIZE = 1024;

// The first character of the line after the one at position, or null when the text ends
// there (at its Ctrl-Z or its NUL).
const char* NextLine(const char* position);
// Copies the characters from position up to the first CR, LF, Ctrl-Z or NUL into out, cut to
// outSize - 1, and a NUL.
void CopyLine(const char* position, char* out, std::uint32_t outSize);
// Writes the key text of kind into out (KEY_BUFFER_SIZE bytes): the statement's name and "=".
// The qualifier plays no part for STMT_SET_HELP.
void BuildStatementKey(std::uint16_t kind, const char* qualifier, char* out);
// Writes the comparable form of the line into out, cut to outSize - 1: upper case, leading
// blanks and tabs gone, and the first run of blanks and tabs before the "=" removed (the one
// separator right after a leading SET excepted). The form is that of the whole line; the line
// is read only as far as the form's first outSize - 1 bytes need.
void NormalizeStatement(const char* line, char* out, std::uint32_t outSize);
// The start of the last line of the text (up to its first Ctrl-Z) whose comparable form
// begins with the kind's key text, or null. value receives that line's text behind its first
// "=", cut to valueSize - 1, or the empty string.
const char* FindStatement(const char* text, std::uint16_t kind, const char* qualifier, char* value,
                          std::uint32_t valueSize);
// FindStatement for a caller that knows where the text ends: end is its first Ctrl-Z, or its
// NUL when it has none.
const char* FindStatementBefore(const char* text, const char* end, std::uint16_t kind,
                                const char* qualifier, char* value, std::uint32_t valueSize);

// Path-list insertion.

// Where a directory goes in a path list; the one code appends it.
constexpr std::uint32_t POS_APPEND = 0xFFFE;

// Makes the last statement of kind list directory, editing the text in place by insertions
// only: the statement is created before the Ctrl-Z when missing, and unless the directory
// occurs in its value (a substring, case of A-Z ignored), ";" as needed, the directory and
// ";" are inserted behind the value's last character that is not a blank or a tab. The text
// has the room of a loaded one. A directory longer than LINE_BUFFER_SIZE - 4 is not inserted.
void AddPathToStatement(char* text, std::uint16_t kind, const char* qualifier,
                        const char* directory, std::uint32_t position);

// Help path update.

// Adds productDriveSpec\ZEDUDA\NETPROG to the SET HELP statement of bootDriveSpec\CONFIG.SYS
// and writes the file back, also when nothing changed. Returns 0, ERROR_READ_FAULT when the
// load fails (the file untouched), or ERROR_WRITE_FAULT when the store fails.
std::uint32_t UpdateHelpPath(const char* bootDriveSpec, const char* productDriveSpec);
