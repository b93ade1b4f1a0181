/*
 * Checks two ways of writing arbitrary bytes as text: ShellQuoted against the output of a real ls,
 * and Printable against a fixed table. The first test creates files with awkward names, lists
 * their folder and compares the listing with its own quoting of the same names. The second needs
 * no files or other program.
 */
#include "cli/Text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <string>
#include <vector>

#include "CliTestSupport.h"

namespace bmpdpi::cli {
namespace {

// Names as coreutils' ls quotes them with --quoting-style=shell-escape in a UTF-8 locale: each
// is made as a file and ls is asked, so that the quoting is checked against a program we did
// not write.
TEST(TextTest, ShellQuotedQuotesANameAsLsDoesWithShellEscape) {
    // Names must be distinct and hold neither a slash nor a NUL, as each becomes a file. The
    // literal with \x7f is split because a hex escape would otherwise take the following b as
    // another digit.
    const std::vector<std::string> names = {
        "abc",
        "a b",
        "a'b",
        "a$b",
        "a'$b",
        "a\nb",
        "\nb",
        "a\n",
        "\x1b]0;x\a",
        "a\"b",
        "#a",
        "a#",
        "~a",
        "a~",
        "a=b",
        "a?b",
        "a*b",
        "a[b",
        "a]b",
        "a{b",
        "a\\b",
        "a!b",
        "a^b",
        "a%b,:@+",
        "a\tb",
        "h\xc3\xa9llo",
        "\xff",
        "a\x7f"
        "b",
        "-a",
        "a&b|c;d<e>f(g`h",
        "a' b",
        "a'!b",
        "a'\nb",
        "'",
        "a\rb\x01",
        "\xc2\x9b",
        "caf\xc3",
        ".hidden",
        "a.",
    };
    const test::TempFolder folder;
    for (const std::string& name : names) {
        // By the bytes of the name: a QString would change those that are not UTF-8.
        const int fd =
            ::open((folder.Root() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // O_EXCL makes a name listed twice fail here.
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    QProcess ls;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C.UTF-8");
    ls.setProcessEnvironment(environment);
    // -A includes .hidden but leaves out . and .., which are not in names. The quoting writes a
    // newline as \n, so "a\nb" still fills one line and the split below keeps it whole.
    ls.start("ls", {"-1A", "--quoting-style=shell-escape", QString::fromStdString(folder.Root())});
    ASSERT_TRUE(ls.waitForFinished(30000));
    const QByteArray listed = ls.readAllStandardOutput();
    std::vector<std::string> expected;
    for (const QByteArray& line : listed.split('\n')) {
        if (!line.isEmpty()) {
            expected.push_back(line.toStdString());
        }
    }
    std::vector<std::string> quoted;
    for (const std::string& name : names) {
        quoted.push_back(ShellQuoted(name));
    }
    // Both sides are sorted by bytes, so the order ls lists in does not matter.
    std::sort(expected.begin(), expected.end());
    std::sort(quoted.begin(), quoted.end());
    EXPECT_EQ(quoted, expected);
}

TEST(TextTest, PrintableEscapesEveryControlAndWhatIsNotUtf8AndNothingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // Bytes without a short escape become three octal digits: 0x9b is \233. The two bytes c2 9b
    // are valid UTF-8 but encode a control, so both are escaped. A backslash stays single. The NUL
    // case passes its length, 8, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain text, 72.5 dpi", "plain text, 72.5 dpi"},
        {"\x1b]0;title\a\x1b[2J", "\\033]0;title\\a\\033[2J"},
        {"line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\rreturn"},
        {"del\x7f", "del\\177"},
        {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80",
         "h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b csi", "c1 \\302\\233 csi"},
        {"cut \xc3", "cut \\303"},
        {"overlong \xc0\xaf", "overlong \\300\\257"},
        {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200"},
        {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
        {std::string("nul\0byte", 8), "nul\\000byte"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Printable(test.text), test.shown) << test.shown;
    }
}

}  // namespace
}  // namespace bmpdpi::cli
