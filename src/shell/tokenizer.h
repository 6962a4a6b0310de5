// Splits a command line into words the way a small shell does: blanks separate words, single
// quotes keep everything, double quotes keep everything but a few escapes, a backslash outside
// quotes takes the next character literally, and "#" at the start of a word begins a comment.
// Control side only.
#pragma once

// Splits @p line. On success returns true with *count >= 1 and *words pointing at a vector of
// *count separately allocated words followed by a null entry; release it with
// mirel_free_words(). Fails (nothing to release) for a null or empty line, a line without
// words, a line that ends inside quotes or right after a backslash, and when memory runs out.
bool mirel_tokenize(const char *line, int *count, char ***words);

// Releases a word vector made by mirel_tokenize(). Null is accepted.
void mirel_free_words(char **words);
