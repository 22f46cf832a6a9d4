"""The last step of every generator of committed files: write the text, or
with --check compare it with what is committed."""

import os
import sys


def write_or_check(output, text, check, source, encoding="utf-8"):
    """Writes text to output and returns 0; with check, writes nothing and
    returns 1 (after saying so on standard error) when output differs from
    text. source names what the text is made from, for the message."""
    if check:
        try:
            with open(output, encoding=encoding) as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print(f"{output} is not what {os.path.basename(sys.argv[0])} makes from {source}; "
                  "run the script again", file=sys.stderr)
            return 1
        return 0
    with open(output, "w", encoding=encoding) as f:
        f.write(text)
    return 0


def main(argv, default_output, generate, source):
    """The command line every generator of one file takes: [--check] [OUTPUT]."""
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    return write_or_check(args[0] if args else default_output, generate(), check, source)
