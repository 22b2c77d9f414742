// The synonym table read by the tensors model's synonym shift: `constants` is a
// tuple of groups, each a tuple of entries; the last entry of a group is the
// canonical form that replaces every other entry of the group in a prompt.
//
// Entries are kept as the base64 text (standard alphabet, padded) of their
// UTF-8 bytes, written backwards. They are written here in the form the
// prompt normalization gives: lower case, no accents, no prepositions or
// separator punctuation, and words of more than 8 letters already cut by 3
// ("automóvel" -> "automo"), since only such text can match a prompt.
// Phrase groups come first: word groups later in the table would otherwise
// rewrite the words of a phrase before the phrase is looked for.
#include "common/module.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlan::constants {
namespace {

using Group = std::initializer_list<std::string_view>;

const std::initializer_list<Group> kGroups{
    // greetings and courtesies; a phrase is kept only where neither of its ends
    // can fall inside an ordinary word ("bom dia" would also be found in "bom
    // diario", "que tal" in "que talvez")
    {"buenos dias", "good morning"},
    {"buenas tardes", "good aftern"},
    {"buenas noches", "good night"},
    // "obrigado" is a whole word of 8 letters: longer words beginning with it are
    // cut by normalization before they could meet the phrase
    {"muito obrigado", "muito obrigada", "muchas gracias",
     "thank you very much", "obrigado", "obrigada", "gracias", "thx", "thanks"},
    {"pls", "please"},
    {"hola", "hey", "hi", "hello"},
    {"tchau", "adeus", "adios", "chau", "bye", "goodbye"},
    {"sim", "yeah", "yep", "yes"},
    {"nope", "nah", "nao"},
    // everyday words; none that is also an ordinary word of another meaning
    // (the verb "ia", "valor" for value, "favor", the wave "ola", "oi" as "I heard"),
    // and none of 6 to 8 letters that normalization makes of a longer word of
    // another meaning by cutting its last 3 letters ("ciudadano" -> "ciudad",
    // "medicacao" -> "medica", "preciosas" -> "precio")
    {"automo", "automob", "coche", "carro", "auto", "car"},
    {"casa", "hogar", "lar", "house"},
    {"comprar", "compra", "purchase", "buy"},
    {"preco", "custo", "costo", "cost", "price"},
    {"ajuda", "ayuda", "socorro", "help"},
    {"bom", "boa", "bueno", "buena", "good"},
    {"computa", "computad", "pc", "computer"},
    {"telefone", "telefono", "celular", "smartph", "phone"},
    {"grande", "large", "big"},
    {"pequeno", "pequena", "tiny", "small"},
    {"rapido", "rapida", "veloz", "quick", "fast"},
    {"agua", "water"},
    {"comida", "alimento", "food"},
    {"dinheiro", "dinero", "money"},
    {"trabalho", "trabajo", "emprego", "empleo", "job"},
    {"medico", "doctor"},
    {"cidade", "city"},
    {"amigo", "amiga", "friend"},
    {"livro", "libro", "book"},
    {"cachorro", "perro", "cao", "dog"},
    {"gato", "gata", "cat"},
    {"escola", "escuela", "school"},
    {"problema", "problem"},
    {"erro", "falha", "fallo", "bug", "error"},
    // "informat" is also the cut form of "informatica" (computing)
    {"informa", "informac", "info"},
    {"aprender", "learn"},
};

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - i);
        unsigned long chunk = 0;
        for (size_t k = 0; k < 3; ++k) {
            chunk = (chunk << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            out += k <= count ? kAlphabet[(chunk >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

// How an entry is stored: base64 of the UTF-8 bytes, backwards.
std::string stored(std::string_view text) {
    std::string encoded = base64(text);
    std::reverse(encoded.begin(), encoded.end());
    return encoded;
}

void define(py::module_ &module) {
    py::list groups;
    for (const Group &group : kGroups) {
        py::list entries;
        for (std::string_view entry : group) entries.append(py::str(stored(entry)));
        groups.append(py::tuple(entries));
    }
    module.attr("constants") = py::tuple(groups);
}

}  // namespace
}  // namespace vorlan::constants

VORLAN_MODULE(_constants, "Synonym groups of common English, Portuguese and Spanish words and phrases.",
              vorlan::constants::define)
