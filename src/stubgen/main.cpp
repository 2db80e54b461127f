// Writes vesk_voice.pyi and py.typed from the module's type-stub records.
//
// Usage: vesk_stubgen OUTPUT_DIR
#include "src/stubs/records.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::stubs {
namespace {

// Python keywords. write_enum uses them to keep a member such as None from becoming an attribute
// line, which would not parse.
bool is_keyword(std::string_view name) {
    static const std::set<std::string_view> keywords = {
        "False", "None",   "True",    "and",      "as",     "assert", "async", "await",  "break",
        "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
        "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
        "or",    "pass",   "raise",   "return",   "try",    "while",  "with",  "yield"};
    return keywords.count(name) != 0;
}

// Renders text as an indented docstring literal ending in a newline. Backslashes are doubled and
// every triple quote is broken up. The raw r prefix is used only when the result holds no
// backslash, because a raw literal would keep the added escapes as literal text: C:\x becomes
// """C:\\x""", while plain text becomes r"""plain""".
std::string docstring(std::string_view text, const std::string& indent) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    // Each run of three quotes becomes ""\" and the search resumes past those four characters, so
    // the replacement is never rescanned: four quotes in a row become ""\"" and the loop stops.
    for (std::size_t pos = 0; (pos = escaped.find("\"\"\"", pos)) != std::string::npos; pos += 4) {
        escaped.replace(pos, 3, "\"\"\\\"");
    }
    std::string out = indent + "r\"\"\"";
    if (escaped.find('\\') != std::string::npos) out = indent + "\"\"\"";
    std::istringstream lines(escaped);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // The first line follows the opening quotes directly. Later lines get the indent, except
        // empty ones, which stay empty so that no trailing spaces are written.
        if (!first) out += "\n" + (line.empty() ? std::string() : indent);
        out += line;
        first = false;
    }
    // A final quote would run into the closing """ and make four quotes; the space keeps them
    // apart, so say "hi" ends as say "hi" """.
    if (!escaped.empty() && escaped.back() == '"') out += " ";
    return out + "\"\"\"\n";
}

class Writer {
public:
    // Imports are known only after every write_* call has run, so text() is called last. The
    // std::set keeps the imports sorted and names each once.
    std::string text() const {
        std::string head = "# Type stubs of vesk_voice, written from its type-stub records.\n";
        for (const auto& m : imports_) head += "import " + m + "\n";
        return head + "\n" + body_.str();
    }

    // A Type can name up to two modules; a null one adds nothing.
    void use(const Type& t) {
        if (t.module) imports_.insert(t.module);
        if (t.module2) imports_.insert(t.module2);
    }

    // Writes the bases joined by commas, the docstring only when it is non-empty, a body of ...,
    // then the alias line. For a record named PyVeskError with base builtins.Exception this yields
    // class PyVeskError(builtins.Exception): and VeskError = PyVeskError.
    void write_exception(const ClassRecord& r) {
        body_ << "class " << r.name << "(";
        for (std::size_t i = 0; i < r.bases.size(); ++i) {
            use(r.bases[i]);
            body_ << (i ? ", " : "") << r.bases[i].annotation;
        }
        body_ << "):\n";
        if (*r.doc) body_ << docstring(r.doc, "    ");
        body_ << "    ...\n\n";
        // The module binds the exception under this name; the class keeps its own.
        body_ << "VeskError = " << r.name << "\n\n";
    }

    // Writes the record's getters first, each writable only when a setter of the same name exists.
    // Then, for each block, it writes the class attributes as ClassVar, the properties (always
    // read-only) and the methods. The class docstring is written even when empty, unlike a
    // method's.
    void write_class(const ClassRecord& r, const std::vector<const MethodBlock*>& blocks) {
        // The module's classes cannot be subclassed.
        imports_.insert("typing");
        body_ << "@typing.final\nclass " << r.name << ":\n";
        body_ << docstring(r.doc, "    ");
        for (const auto& p : r.getters) {
            bool writable = std::any_of(r.setters.begin(), r.setters.end(),
                                        [&](const Property& s) { return std::string_view(s.name) == p.name; });
            write_property(p, writable);
        }
        for (const MethodBlock* b : blocks) {
            for (const auto& a : b->class_attributes) {
                use(a.type);
                body_ << "    " << a.name << ": typing.ClassVar[" << a.type.annotation << "]\n";
                imports_.insert("typing");
            }
            for (const auto& p : b->properties) write_property(p, false);
            for (const auto& m : b->methods) write_method(r, m);
        }
        body_ << "\n";
    }

    // Enumerations become final classes whose members are class variables of their own type.
    // __hash__ set to None declares them unhashable, next to __int__ and positional-only __eq__
    // and __ne__.
    void write_enum(const EnumRecord& r) {
        imports_.insert("typing");
        body_ << "@typing.final\nclass " << r.name << ":\n";
        body_ << docstring(r.doc, "    ");
        for (const auto& m : r.members) {
            // A keyword member such as None is written only as a comment, because "None: ..." is
            // not valid Python.
            if (is_keyword(m.name)) {
                body_ << "    # " << m.name << ": reachable only as getattr(" << r.name << ", \"" << m.name
                      << "\")\n";
                continue;
            }
            body_ << "    " << m.name << ": typing.ClassVar[" << r.name << "]\n";
        }
        body_ << "    __hash__: typing.ClassVar[None]  # type: ignore[assignment]\n";
        body_ << "    def __int__(self) -> int: ...\n";
        body_ << "    def __eq__(self, other: object, /) -> bool: ...\n";
        body_ << "    def __ne__(self, other: object, /) -> bool: ...\n\n";
    }

private:
    // The property docstring is always written, even when empty; the setter stub appears only when
    // writable.
    void write_property(const Property& p, bool writable) {
        use(p.type);
        body_ << "    @property\n    def " << p.name << "(self) -> " << p.type.annotation << ":\n";
        body_ << docstring(p.doc, "        ") << "        ...\n";
        if (writable) {
            body_ << "    @" << p.name << ".setter\n    def " << p.name << "(self, value: " << p.type.annotation
                  << ") -> None: ...\n";
        }
    }

    // The first parameter follows the kind: self for instance methods, cls for class methods and
    // constructors, none for static methods. A constructor is always written as __new__ returning
    // the class's own name, whatever name and return type its record holds, although
    // use(m.returns) still adds that type's imports. One bytes argument gives def
    // send_datagram(self, data: bytes) -> None:.
    void write_method(const ClassRecord& r, const Method& m) {
        const char* first = nullptr;
        switch (m.kind) {
            case MethodKind::Instance:
                first = "self";
                break;
            case MethodKind::Static:
                body_ << "    @staticmethod\n";
                break;
            case MethodKind::Class:
                body_ << "    @classmethod\n";
                first = "cls";
                break;
            case MethodKind::Constructor:
                first = "cls";
                break;
        }
        const char* name = m.kind == MethodKind::Constructor ? "__new__" : m.name;
        body_ << "    def " << name << "(";
        bool comma = false;
        if (first) {
            body_ << first;
            comma = true;
        }
        for (const auto& a : m.args) {
            use(a.type);
            body_ << (comma ? ", " : "") << a.name << ": " << a.type.annotation;
            if (a.default_value) body_ << " = " << a.default_value();
            comma = true;
        }
        use(m.returns);
        body_ << ") -> " << (m.kind == MethodKind::Constructor ? r.name : m.returns.annotation) << ":\n";
        if (*m.doc) body_ << docstring(m.doc, "        ");
        body_ << "        ...\n";
    }

    std::set<std::string> imports_;
    std::ostringstream body_;
};

// Collects records from the three linked lists and sorts classes and enums by name, so output
// order does not depend on link order. A class record with a module set is written as the
// exception. Every other class gets each method block whose class pointer equals the record, in
// list order. Enumerations follow all classes.
int run(const std::string& dir) {
    std::vector<const ClassRecord*> classes;
    for (const ClassRecord* r = class_records(); r; r = r->next) classes.push_back(r);
    std::vector<const EnumRecord*> enums;
    for (const EnumRecord* r = enum_records(); r; r = r->next) enums.push_back(r);
    auto by_name = [](auto* a, auto* b) { return std::string_view(a->name) < std::string_view(b->name); };
    std::sort(classes.begin(), classes.end(), by_name);
    std::sort(enums.begin(), enums.end(), by_name);

    Writer w;
    for (const ClassRecord* c : classes) {
        if (c->module) {
            w.write_exception(*c);
            continue;
        }
        std::vector<const MethodBlock*> blocks;
        for (const MethodBlock* b = method_blocks(); b; b = b->next) {
            if (b->cls == c) blocks.push_back(b);
        }
        w.write_class(*c, blocks);
    }
    for (const EnumRecord* e : enums) w.write_enum(*e);

    // The .pyi is opened and written before the check. py.typed is opened but left empty, as a
    // marker file. Failure of either stream gives exit status 1 with a message; otherwise the
    // status is 0.
    std::ofstream pyi(dir + "/vesk_voice.pyi", std::ios::binary | std::ios::trunc);
    pyi << w.text();
    std::ofstream typed(dir + "/py.typed", std::ios::binary | std::ios::trunc);
    if (!pyi || !typed) {
        std::cerr << "vesk_stubgen: cannot write to " << dir << "\n";
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace vesk::stubs

// Exactly one argument, the output directory, is accepted; anything else prints the usage line and
// exits with 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vesk_stubgen OUTPUT_DIR\n";
        return 2;
    }
    return vesk::stubs::run(argv[1]);
}
