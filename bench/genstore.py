#!/usr/bin/env python3
"""Writes a realistic vdir calendar store for the benchmarks, the same bytes for
the same arguments (fixed seed).

Layout under OUT: data/halvo/calendars/local/calendar/*.ics (the tool's store,
access granted in data/halvo/privacy/calendars) and khal.conf, a khal
configuration over the same collection with its database in OUT/khal.db.

Items: 5% weekly series (half of them open-ended, a fifth with one or two
overrides, some with an EXDATE), the rest single events spread over 2026 and
2027, a tenth of them all-day. With --zoned F a fraction F of all items carries
its own VTIMEZONE (Europe/Berlin, as calendar servers and mail clients write it)
and TZID parameters; the others are in UTC.
"""

import argparse
import os
import random

BERLIN = (
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nX-LIC-LOCATION:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n"
)

WORDS = ("Planning Review Standup Lunch Call Workshop Dentist Interview Retro Demo "
         "Budget Training Football Choir Café Überblick Sync Offsite Release Party").split()
PLACES = ["Room 1", "Room 2", "Main office", "Café Nord", "Online", "Gym", "Library"]
DAYS = 730  # 2026-01-01 .. 2027-12-31
EPOCH_2026 = 20454  # days from 1970-01-01 to 2026-01-01


def civil(day):
    """(year, month, day) of a day number since 1970-01-01."""
    z = day + 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (1 if m <= 2 else 0), m, d


def stamp(day, minutes, zoned):
    y, m, d = civil(day)
    text = "%04d%02d%02dT%02d%02d00" % (y, m, d, minutes // 60, minutes % 60)
    return text if zoned else text + "Z"


def timeline(name, day, minutes, zoned):
    if zoned:
        return "%s;TZID=Europe/Berlin:%s\r\n" % (name, stamp(day, minutes, True))
    return "%s:%s\r\n" % (name, stamp(day, minutes, False))


def item(rng, i, series, zoned):
    uid = "bench-%06d@halvo.example" % i
    title = "%s %s %d" % (rng.choice(WORDS), rng.choice(WORDS), i)
    day = EPOCH_2026 + rng.randrange(DAYS)
    if series:  # series start in the first year so that they reach into the query
        day = EPOCH_2026 + rng.randrange(DAYS // 2)
    all_day = not series and rng.random() < 0.1
    minutes = 60 * rng.randrange(7, 19) + rng.choice((0, 15, 30))
    length = rng.choice((30, 45, 60, 60, 90, 120))
    out = ["BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Bench Writer 1.0//EN\r\n"]
    if zoned:
        out.append(BERLIN)

    def event(start_day, start_minutes, summary, extra=""):
        lines = ["BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20251201T090000Z\r\n" % uid]
        if all_day:
            y, m, d = civil(start_day)
            y2, m2, d2 = civil(start_day + 1)
            lines.append("DTSTART;VALUE=DATE:%04d%02d%02d\r\n" % (y, m, d))
            lines.append("DTEND;VALUE=DATE:%04d%02d%02d\r\n" % (y2, m2, d2))
        else:
            lines.append(timeline("DTSTART", start_day, start_minutes, zoned))
            lines.append(timeline("DTEND", start_day, start_minutes + length, zoned))
        lines.append("SUMMARY:%s\r\n" % summary)
        if rng.random() < 0.6:
            lines.append("LOCATION:%s\r\n" % rng.choice(PLACES))
        if rng.random() < 0.3:
            lines.append("DESCRIPTION:Agenda: %s\\, %s and %s.\\nBring notes.\r\n"
                         % tuple(rng.choice(WORDS) for _ in range(3)))
        if rng.random() < 0.2:
            lines.append("ATTENDEE;CN=Person %d;PARTSTAT=ACCEPTED:mailto:p%d@example.org\r\n"
                         % (i % 97, i % 97))
        lines.append(extra)
        lines.append("END:VEVENT\r\n")
        return "".join(lines)

    if not series:
        out.append(event(day, minutes, title))
    else:
        rule = "RRULE:FREQ=WEEKLY" + ("" if i % 2 else ";COUNT=%d" % rng.randrange(10, 80))
        extra = rule + "\r\n"
        if rng.random() < 0.3:
            extra += timeline("EXDATE", day + 14, minutes, zoned)
        out.append(event(day, minutes, title, extra))
        if rng.random() < 0.2:
            for k in range(rng.randrange(1, 3)):
                week = day + 7 * (3 + k)
                rid = timeline("RECURRENCE-ID", week, minutes, zoned)
                out.append(event(week, minutes + 60, title + " (moved)", rid))
    out.append("END:VCALENDAR\r\n")
    return "".join(out)


def generate(out, items, zoned=0.0, seed=13):
    rng = random.Random(seed * 1000003 + items)
    data = os.path.join(out, "data")
    root = os.path.join(data, "halvo", "calendars")
    collection = os.path.join(root, "local", "calendar")
    os.makedirs(collection, exist_ok=True)
    os.makedirs(os.path.join(data, "halvo", "privacy"), exist_ok=True)
    with open(os.path.join(data, "halvo", "privacy", "calendars"), "w") as f:
        f.write("full_access\n")
    with open(os.path.join(root, "default"), "w") as f:
        f.write("local/calendar\n")
    with open(os.path.join(collection, "displayname"), "w") as f:
        f.write("Calendar\n")
    series_every = 20  # 5%
    zoned_every = round(1 / zoned) if zoned > 0 else 0
    for i in range(items):
        text = item(rng, i, i % series_every == 0, zoned_every > 0 and i % zoned_every == 1)
        with open(os.path.join(collection, "%08x-bench-%06d.ics" % (i * 2654435761 % 2**32, i)),
                  "w", newline="") as f:
            f.write(text)
    with open(os.path.join(out, "khal.conf"), "w") as f:
        f.write("[calendars]\n[[bench]]\npath = %s\ntype = calendar\n"
                "[sqlite]\npath = %s\n"
                "[locale]\ntimeformat = %%H:%%M\ndateformat = %%Y-%%m-%%d\n"
                "longdateformat = %%Y-%%m-%%d\ndatetimeformat = %%Y-%%m-%%d %%H:%%M\n"
                "longdatetimeformat = %%Y-%%m-%%d %%H:%%M\nlocal_timezone = Europe/Berlin\n"
                "default_timezone = Europe/Berlin\n[default]\ndefault_calendar = bench\n"
                % (collection, os.path.join(out, "khal.db")))
    return collection


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--items", type=int, default=1000)
    p.add_argument("--zoned", type=float, default=0.0,
                   help="share of items with their own VTIMEZONE (0..1)")
    p.add_argument("--seed", type=int, default=13)
    a = p.parse_args()
    generate(a.out, a.items, a.zoned, a.seed)


if __name__ == "__main__":
    main()
