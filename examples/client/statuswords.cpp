#include "statuswords.h"

namespace {
const QByteArray Words[] = {"Update_Success", "force"};
}

QStringList StatusWords::feed(const QByteArray &bytes)
{
    pending += bytes;
    QStringList words;
    while (!pending.isEmpty()) {
        bool matched = false;
        bool partial = false;
        for (const QByteArray &word : Words) {
            if (pending.startsWith(word)) {
                words << QString::fromLatin1(word);
                pending.remove(0, word.size());
                matched = true;
                break;
            }
            if (word.startsWith(pending))
                partial = true; // the rest of the word is still on its way
        }
        if (matched)
            continue;
        if (partial)
            break;
        // Nothing the agent writes: skip a byte and look again.
        pending.remove(0, 1);
    }
    return words;
}
