#include "platform/v_command_line.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
const char* const NODE_ENVIRONMENT =
    "  TESSARY_BLE          the radio: \"bluez\" (or unset) for Bluetooth through BlueZ,\n"
    "                       \"sim\" for the simulated radio on Unix sockets\n"
    "  TESSARY_SIM_DIR      the simulated radio's directory (default /tmp/tessary-radio)\n"
    "  TESSARY_SIM_ADDRESS  the node's own address on the simulated radio\n"
    "                       (default 02:00:00:00:00:01)\n"
    "  TESSARY_ROOT         a sandbox root: every path of the device is taken below it\n"
    "  XDG_CONFIG_HOME      where the settings file is kept (default ~/.config)\n";

const char* const CENTRAL_ENVIRONMENT =
    "  TESSARY_BLE          the radio: \"bluez\" (or unset) for Bluetooth through BlueZ,\n"
    "                       \"sim\" for the simulated radio on Unix sockets\n"
    "  TESSARY_SIM_DIR      the simulated radio's directory (default /tmp/tessary-radio)\n";

// Whether `argument` is the program's own option: "--NAME" (its value is the
// next argument) or "--NAME=VALUE" (the value follows the sign).
enum class OwnOption { No, ValueNext, ValueInside };

OwnOption ownOption(const char* argument, const VCommandLine::Usage& usage)
{
    if (!usage.valueOption || std::strncmp(argument, "--", 2) != 0)
        return OwnOption::No;
    const std::size_t length = std::strlen(usage.valueOption->name);
    if (std::strncmp(argument + 2, usage.valueOption->name, length) != 0)
        return OwnOption::No;
    if (argument[2 + length] == '\0')
        return OwnOption::ValueNext;
    return argument[2 + length] == '=' ? OwnOption::ValueInside : OwnOption::No;
}

// Where the line of the first status above 2 begins, or the end.
std::string::size_type firstStatusAboveTwo(const std::string& statuses)
{
    // Steps from line start to line start. For "  0  ok\\n  1  failed\\n  3  lost\\n" it visits 0
    // and 8 and stops at 20, where the third line begins. A continuation line is passed over
    // because its third character is a space, not a digit.
    std::string::size_type line = 0;
    while (line < statuses.size()) {
        if (statuses.compare(line, 2, "  ") == 0 && line + 2 < statuses.size() &&
            statuses[line + 2] >= '3' && statuses[line + 2] <= '9')
            break;
        const std::string::size_type end = statuses.find('\n', line);
        line = end == std::string::npos ? statuses.size() : end + 1;
    }
    return line;
}

std::string helpText(const VCommandLine::Usage& usage)
{
    std::string text = "Usage: ";
    text += usage.name;
    text += " [--help | --version]";
    if (usage.valueOption) {
        text += std::string(" [--") + usage.valueOption->name + " " + usage.valueOption->valueName +
                "]";
    }
    if (*usage.operands) {
        text += " ";
        text += usage.operands;
    }
    text += "\n\n";
    text += usage.description;
    text += "\nOptions:\n"
            "  -h, --help     show this help and exit\n"
            "      --version  show the version and exit\n";
    if (usage.valueOption)
        text += usage.valueOption->help;
    text += "\nEnvironment:\n";
    text += usage.program == VCommandLine::Node ? NODE_ENVIRONMENT : CENTRAL_ENVIRONMENT;
    text += "\nExit status:\n";
    // The refusal's status among the program's own, in the order of the numbers.
    const std::string statuses = usage.exitStatuses;
    const std::string::size_type refusalAt = firstStatusAboveTwo(statuses);
    text += statuses.substr(0, refusalAt);
    text += "  2  the command line was refused (an unknown option), or this answer\n"
            "     could not be written\n";
    text += statuses.substr(refusalAt);
    return text;
}

// A help or version text that did not reach its reader must not end as a
// success: a script that asks for the version would take nothing for it.
int writeAnswer(const VCommandLine::Usage& usage, const std::string& text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // The flush comes before the verdict because stdout is buffered: a full disk may show only
    // here, after fwrite has counted every byte as taken.
    if (std::fflush(stdout) == 0 && written && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "%s: cannot write to standard output\n", usage.name);
    return VCommandLine::REFUSED;
}
} // namespace

const char* const VCommandLine::VERSION = TESSARY_VERSION;

std::optional<int> VCommandLine::answer(int argc, const char* const argv[], const Usage& usage)
{
    bool help = false;
    bool version = false;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        if (argument[0] != '-' || argument[1] == '\0')
            continue;
        const OwnOption own = ownOption(argument, usage);
        if (own == OwnOption::ValueNext) {
            if (index + 1 == argc) {
                std::fprintf(stderr,
                             "%s: option '%s' needs a value\nTry '%s --help' for more "
                             "information.\n",
                             usage.name, argument, usage.name);
                return REFUSED;
            }
            ++index;
            continue;
        }
        if (own == OwnOption::ValueInside)
            continue;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            help = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            version = true;
        } else {
            // Refused before anything is answered: a command line with a
            // mistake in it is not half obeyed.
            std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n",
                         usage.name, argument, usage.name);
            return REFUSED;
        }
    }
    if (help)
        return writeAnswer(usage, helpText(usage));
    if (version)
        return writeAnswer(usage, std::string(usage.name) + " " + VERSION + "\n");
    return std::nullopt;
}

std::vector<std::string> VCommandLine::operands(int argc, const char* const argv[],
                                                const Usage& usage)
{
    std::vector<std::string> found;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        const OwnOption own = ownOption(argument, usage);
        if (own == OwnOption::ValueNext)
            ++index;
        else if (own == OwnOption::No && (argument[0] != '-' || argument[1] == '\0'))
            found.emplace_back(argument);
    }
    return found;
}

std::optional<std::string> VCommandLine::optionValue(int argc, const char* const argv[],
                                                     const Usage& usage)
{
    std::optional<std::string> value;
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        const OwnOption own = ownOption(argument, usage);
        if (own == OwnOption::ValueNext && index + 1 < argc)
            value = argv[++index];
        else if (own == OwnOption::ValueInside)
            value = std::strchr(argument, '=') + 1;
    }
    return value;
}
