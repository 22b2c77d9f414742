"""The shipped synonym table over ordinary sentences of English, Portuguese and
Spanish: only intended synonyms change, no ordinary word is damaged."""

import pytest


@pytest.mark.parametrize(
    "sentence, shifted",
    [
        # ordinary words that phrase or word variants used to catch
        ("Acho que talvez chova amanhã", "acho que talvez chova amanha"),
        ("Bom diário", "good diario"),
        ("Um bom diagnóstico médico", "um good diagnost doctor"),
        ("Me diste un buen diagnóstico", "me diste un buen diagnost"),
        ("Eu ia ao mercado", "eu ia mercado"),
        ("O valor da casa", "o valor house"),
        ("Cheguei a Lisboa tarde", "cheguei lisboa tarde"),
        ("Eu estudo bem", "eu estudo bem"),
        ("Thank your friend for the favor", "thank your friend favor"),
        ("Una ola grande", "una ola big"),
        ("Lo oí ayer", "lo oi ayer"),
        ("Ficamos muito obrigados", "ficamos muito obriga"),
        ("A informática mudou", "informat mudou"),
        ("Como estas casas são grandes", "como estas casas sao grandes"),
        ("She showed her diary", "she showed her diary"),
        # ordinary words that the cut of their last 3 letters made into a variant
        ("El ciudadano presentó una queja", "el ciudad presento una queja"),
        ("A medicação acabou ontem", "medica acabou ontem"),
        ("The medicated cream helped", "medica cream helped"),
        ("Las flores preciosas del jardín", "las flores precio del jardin"),
        # intended synonyms
        ("Muito obrigado pela ajuda", "thanks help"),
        ("¡Muchas gracias, amiga!", "thanks friend"),
        ("Buenos días, ¿cuál es el precio del coche?", "good morning cual es el precio del car"),
        ("Buenas noches amigo", "good night friend"),
        ("Good morning, I need a fast car", "good morning i need fast car"),
        ("Boa tarde, quero comprar um livro", "good tarde quero buy um book"),
        ("Mi perro y mi gato", "mi dog y cat"),
        ("El médico de la ciudad", "el doctor la ciudad"),
        ("Hola, necesito ayuda con mi teléfono", "hello necesito help mi phone"),
        ("Sim, o computador tem um erro", "yes o computer tem um error"),
    ],
)
def test_only_intended_synonyms_change(model, sentence, shifted):
    assert model._VorlanTensors__k_v_shift(query=sentence) == shifted

