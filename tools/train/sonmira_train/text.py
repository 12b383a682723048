"""Sentences for synthesis: a small generator of everyday English.

The training path needs many different sentences (running speech for the
endpointer, negatives for the hotword) without any text download. A handful of
templates with slots filled from word lists gives thousands of plausible
sentences; every choice comes from the caller's random generator, so a seed
fixes the text.
"""

SUBJECTS = [
    "I", "we", "my sister", "the driver", "our neighbour", "the doctor", "my friend",
    "the teacher", "everybody", "the children", "my brother", "the manager", "you",
    "the old man", "a tourist", "the waiter", "my mother", "the new student", "they",
]
VERBS_PAST = [
    "bought", "found", "wanted", "cooked", "painted", "borrowed", "washed", "sold",
    "carried", "ordered", "opened", "fixed", "forgot", "lost", "cleaned", "moved",
    "visited", "watched", "brought", "planted",
]
OBJECTS = [
    "a blue umbrella", "the kitchen table", "some fresh bread", "two tickets",
    "the garden gate", "a cup of coffee", "the morning paper", "a new bicycle",
    "the heavy box", "an old piano", "three apples", "the broken window",
    "a birthday cake", "the car keys", "a warm blanket", "the photo album",
    "a bag of rice", "the yellow door", "a pair of shoes", "the last train",
]
PLACES = [
    "at the market", "near the station", "in the park", "after lunch", "on Monday",
    "before dinner", "at the library", "in the city", "last weekend", "by the river",
    "at the office", "this morning", "in the rain", "at midnight", "down the street",
]
QUESTIONS = [
    "What time does the museum open", "Where did you put the scissors",
    "How far is the airport from here", "Could you turn the music down",
    "Do you know a good place for dinner", "When is the next bus to the centre",
    "Why is the window still open", "Can we meet tomorrow afternoon",
    "Would you like some more tea", "Have you seen my glasses anywhere",
    "Is it going to rain later", "How much does the blue one cost",
    "Who left the lights on in the hall", "Shall we take the long way home",
]
STATEMENTS = [
    "The weather was lovely for most of the week.",
    "Please remember to water the plants on Thursday.",
    "The meeting has been moved to half past three.",
    "She reads a chapter every night before sleeping.",
    "Our flight was delayed by almost two hours.",
    "The soup needs a little more salt and pepper.",
    "He walks the dog along the beach every morning.",
    "There is a small bakery at the end of the road.",
    "The printer on the second floor is out of paper.",
    "We should leave early to avoid the traffic.",
    "My phone battery is almost empty again.",
    "The concert starts at eight and ends around ten.",
    "I think the shop closes earlier on Sundays.",
    "They painted the fence white last summer.",
    "The recipe calls for two eggs and a spoon of sugar.",
    "Turn left at the second light and keep going straight.",
    "The children built a castle out of sand.",
    "It took us an hour to find a parking space.",
    "The library has a new collection of maps.",
    "Could you send me the report by Friday.",
    "The train to the coast leaves from platform four.",
    "He forgot his umbrella at the restaurant.",
    "We are having pasta with vegetables tonight.",
    "The kettle is on, so the tea will be ready soon.",
    "Set an alarm for seven tomorrow morning.",
    "The football match was cancelled because of the storm.",
    "My grandmother grows tomatoes in her garden.",
    "Nobody answered the phone at the hotel.",
    "The new bridge will open next spring.",
    "Let me check the calendar and call you back.",
]
NUMBERS = [
    "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "twelve", "fifteen", "twenty", "thirty", "forty", "fifty", "a hundred",
]


def sentence(rng):
    """One random sentence (a str) drawn with `rng` (numpy Generator)."""
    kind = rng.integers(0, 6)
    pick = lambda words: words[rng.integers(0, len(words))]
    if kind == 0:
        return f"{pick(SUBJECTS).capitalize()} {pick(VERBS_PAST)} {pick(OBJECTS)} {pick(PLACES)}."
    if kind == 1:
        return pick(QUESTIONS) + "?"
    if kind == 2:
        return pick(STATEMENTS)
    if kind == 3:
        return (f"{pick(SUBJECTS).capitalize()} {pick(VERBS_PAST)} {pick(OBJECTS)}, "
                f"and then {pick(SUBJECTS)} {pick(VERBS_PAST)} {pick(OBJECTS)}.")
    if kind == 4:
        return (f"It costs {pick(NUMBERS)} pounds and {pick(NUMBERS)} pence, "
                f"{pick(PLACES)}.")
    return f"{pick(QUESTIONS)}, or should we wait {pick(PLACES)}?"


def sentences(rng, count):
    return [sentence(rng) for _ in range(count)]
