"""The prompt chain's rules (normalize, synonym shift, space collapsing) in
plain Python: the reference the native chain is tested against and timed
beside (benchmarks/bench_prompt_chain.py imports it from here)."""

import base64
import re
import unicodedata

PREPOSITIONS = """
                a ao aos à às ante após até com contra de do da dos das desde em no na nos nas entre para pra pro por pelo pela pelos pelas perante sem sob sobre trás
                the an about above across after against along among around at before behind below beneath beside between beyond by despite during except for from in inside into near of off on onto out outside over past since through throughout to toward under until up with within without
                ante bajo cabe con contra de desde durante en entre hacia hasta mediante para por según sin sobre tras
                """
SEPARATORS = ",;.!¡?¿:_"


def remove_prepositions(text):
    pattern = r"\b(?:" + "|".join(PREPOSITIONS.split()) + r")\b"
    text = re.sub(pattern, "", str(text), flags=2)
    return re.sub(r"\s+", " ", text).strip()


def remove_special_characters(text):
    text = str(text).strip()
    start, end = 0, len(text)
    while start < end and unicodedata.category(text[start])[0] in "PS":
        start += 1
    while end > start and unicodedata.category(text[end - 1])[0] in "PS":
        end -= 1
    return text[start:end].strip()


def cut(piece):
    return piece[:-3] if len(piece) > 8 else piece


def normalize_text(text):
    text = str(text).strip()
    text = remove_special_characters(text=remove_prepositions(text=text))
    text = unicodedata.normalize("NFD", text.lower().strip())
    text = "".join(char for char in text if not unicodedata.combining(char))
    pieces, start = [], 0
    for position, char in enumerate(text):
        if char in SEPARATORS or char.isspace():
            if start < position:
                pieces.append(cut(text[start:position]))
            if char.isspace():
                pieces.append(char)
            start = position + 1
    if start < len(text):
        pieces.append(cut(text[start:]))
    return "".join(pieces).strip()


def decoding(coding):
    return base64.b64decode(coding[::-1]).decode("utf-8")


def k_v_shift(query, constants):
    """The shift; on a failure, the text as far as it got, lower-cased and stripped."""
    text = str(query).strip()
    try:
        text = normalize_text(text)
        for group in constants:
            for entry in group:
                variant = decoding(entry)
                if variant != " ":
                    variant = variant.lower().strip()
                if variant != " " and " " in variant:
                    if variant in text:
                        text = text.replace(variant, decoding(group[-1])).strip()
                else:
                    pieces = text.split(" ")
                    text = " ".join(decoding(group[-1]) if piece == variant else piece for piece in pieces)
        seen, kept = set(), []
        for token in text.split():
            if token not in seen:
                seen.add(token)
                kept.append(token)
        return " ".join(kept).lower().strip()
    except Exception:
        return str(text).lower().strip()


def normalize_spaces(text):
    return re.sub(" {2,}", " ", str(text).strip())


def python_chain(query, constants):
    return normalize_spaces(k_v_shift(query, constants))


# Words the chain is exercised on: Portuguese, Spanish and English, some of
# them entries of the shipped synonym table.
WORDS = (
    "bom dia obrigado muito gracias thank you very much o a de preço carro automóvel casa comprar "
    "ajuda médico cidade amigo livro cachorro gato escola problema erro informação aprender "
    "qual é como onde quando por que the of to in and what is where when why para con sin "
    "informação relatório reunião computador telefone dinheiro trabalho água comida rápido grande"
).split()
