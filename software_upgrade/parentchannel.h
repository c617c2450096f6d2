#pragma once

// Writes one status word to standard output, without any separator; the word has
// reached the pipe when this returns. A word that cannot be written is lost.
void WriteToParent(const char *word);

// Process set-up for a child whose parent may close its end of stdout: a write to
// that pipe must lose the word, not end the process.
void IgnoreBrokenPipe();
