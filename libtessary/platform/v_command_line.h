#pragma once

#include <optional>
#include <string>
#include <vector>

// What a program answers on its command line before it starts anything:
// --help (or -h) and --version on standard output, and a refusal of any other
// option on standard error, so that a mistyped command line never takes the
// lock, the radio or the device. Operands, "-" alone among them, are left to
// the program, which reads them where it always did.
class VCommandLine
{
public:
    // Which of the environment the help describes: a node program chooses its
    // radio, its own address on the simulated radio and its device root; a
    // central only its radio.
    enum Program { Node, Central };

    // An option of the program's own that takes a value, given as
    // "--NAME VALUE" or "--NAME=VALUE".
    struct ValueOption {
        // Without the dashes, e.g. "adapter".
        const char* name;
        // In the help, e.g. "ADAPTER".
        const char* valueName;
        // Its line in the help's list of options, continued on lines that
        // begin with the option list's indentation.
        const char* help;
    };

    struct Usage {
        const char* name;
        // After the name in the synopsis, e.g. "ADDRESS"; empty for none.
        const char* operands;
        // What the program is and what its operands mean, as paragraphs.
        const char* description;
        // "  N  meaning" for each status in ascending order, continued on
        // lines indented further; the refusal's 2 is added among them.
        const char* exitStatuses;
        Program program;
        // Null when the program has no option of its own.
        const ValueOption* valueOption = nullptr;
    };

    // The status to end with when the command line was answered or refused
    // (0 answered; 2 refused, or the answer could not be written), nothing
    // when the program is to start.
    static std::optional<int> answer(int argc, const char* const argv[], const Usage& usage);

    // The operands, in order: every argument that is neither an option nor
    // the value of one. Meant for a command line that answer() let through.
    static std::vector<std::string> operands(int argc, const char* const argv[],
                                             const Usage& usage);
    // The value of the program's own option, the last one given; nothing
    // when it was not given.
    static std::optional<std::string> optionValue(int argc, const char* const argv[],
                                                  const Usage& usage);

    // The status of a refused command line.
    static constexpr int REFUSED = 2;

    // The product's version, as --version shows it: the project's, which its
    // packages carry too.
    static const char* const VERSION;
};
