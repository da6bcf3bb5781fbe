// Parts 6 to 10 of the field manual.

export const datesAndEvents = `
An [[event]] card is a notice on a board: a gathering, a workshop, a meeting or a deadline, on a calendar day, at a time of day or all day, once or repeating. The cabinet's wall calendar collects the events of every case file, so that the whole office's coming dates are in one place.

## Putting up an event {#putting-up-an-event}

Choose **Add event** and click the cork. Give the event a title of up to 60 characters, pick its type, and choose its day on the form's calendar, whose weeks start on Monday. A time of day is optional and off at first. Add a line of description, such as the address or what to bring.

The four types look different on the board and on the calendar, so that a deadline is not mistaken for a party:

| type | for |
| gathering | a rally, a potluck, an open meeting of the whole group |
| workshop | a training, a skill share, a work day |
| meeting | a committee or working-group meeting |
| deadline | a date by which something must be done |

## Repeating events {#repeating-events}

An event can repeat every week, every month or every year from its date; a repeating event carries its repeat as a stamp. A monthly event keeps its day of the month, so one on the 31st skips the months that have no 31st. The card always shows the next time the event falls, counted from today.

## How dates are shown {#how-dates-are-shown}

The foot of an event says how far away it is: "today", "tomorrow", "in 5 days", "in 2 months", "in 1 year". A one-off event whose day has gone says "passed". Dates are calendar days on the device that shows them: someone reading the board on a phone set to another time zone sees the same day the organizer chose, not a day shifted by the clock.

## The wall calendar {#the-wall-calendar}

The calendar in the cabinet shows the current month. Each day carries a mark for every event that falls on it, in the colour of the event's type; repeating events come first. A day with more than three events shows three marks and a count such as "+2". Rest the pointer on a day to read its events. The corner of the calendar turns to the next month; moving the pointer off the calendar returns to this month.

Each month has its own print above the grid: a pattern generated from the month itself, the same on every device, so that the calendar looks like a printed one and the month is recognized at a glance.

## Deadlines on the drawers {#deadlines-on-drawers}

A case file with an event coming up wears a sticky note on its drawer in the cabinet with the month and day of the soonest one. A glance at the cabinet shows which campaigns have dates ahead.
`

export const findingThings = `
A board that is used for months holds hundreds of records. This part covers finding a record on a board, finding a person in the index, and splitting a board that has grown too big.

## Searching a board {#searching-a-board}

Choose **Show search** in the toolbar and type in **Search board…**. Records whose text matches are marked, and the view moves so that all of them are in sight. Matching tolerates small misspellings. **Clear search** empties the field and returns the view to where it was before the search, unless you moved it meanwhile. **Hide search** closes the field and clears the search.

## The index of people {#the-index-of-people}

The [[index]] is the office's card file of people and contacts: members, tenants, allies, the press, the landlord's lawyer. Choose **The index** in the room navigation. Each card holds a name and, if wanted, a role, an organization, a department, a note, a photograph and lines such as telephone numbers.

- Type a name in **Name a card** and press [ENTER] to make a card.
- **Find a card** keeps the cards whose name, role, organization, department or any line contains the text, ignoring case.
- Click a card to change it. Deleting a card asks first.

> CAUTION: The index holds people's names and numbers. Everyone on the host's network can read it. Do not record in it what a person would not want the room to see, and remember that backups carry it too.

## Contact cards lead to the index {#contact-cards}

A contact card on a board shows a person from the index. Double-clicking it goes to the index with that person's card brought to the middle and marked until the next click.

## Moving records to a new case file {#moving-records}

When a part of a board deserves a case file of its own, move it:

1. Select two or more records.
2. Choose **Move to a new case file** in the toolbar.
3. Name the new case file and confirm.

The host first makes the new case file with the records, their pictures and documents, and their threads. Only then are the records taken off the old board, and a [[link card]] to the new case file is left in their place. Threads that ran between moved and staying records are tied to link cards on both boards. On the old board the whole move is one step: **Undo** brings the records back.

> NOTE: If someone changes one of the moving records while the move runs, the move is called off, the new case file is removed, and the old board keeps everything. Try again when the room is done editing.
`

export const custodyOfRecords = `
The group's records live in one place: the office directory on the host. This part explains how they are kept safe, how copies are made, and how an office is moved to another computer.

## How the host keeps records {#how-the-host-keeps}

Every change made on any device is sent to the host, which writes it to disk as it arrives. A while after the last change, the host folds the stored changes of a board into one snapshot, which keeps the files small. Nothing needs saving by hand, and a host that loses power loses at most the change that was on its way.

## Backups {#backups}

A backup is a copy of every board and of the index, written into a directory you choose, with the pictures and documents beside them. Backups are taken in the desktop app on the host: open the backup chip, choose **Back up everything** in the dialog "Backups", and pick the folder the copy goes to. Pick a USB stick or another disk, not the host's own. The chip then shows how long ago the last backup was, and the dialog what it copied.

Backups come in two formats:

- **Markdown**, for people: each case file becomes a readable text file that opens anywhere. It is the copy to print or hand over.
- **JSON**, for programs: every field of every record, for tools that read data.

The **Reminder** in the same dialog (hourly, every four hours or daily) puts a dot on the chip when a backup is due. It only reminds: the desktop app takes a backup when someone clicks.

## Scheduled backups on a host with no screen {#scheduled-backups}

\`vantry-server\` takes backups on its own when started with \`--backup-dir DIR\`: every 24 hours by default (\`--backup-every\`), keeping the newest 7 (\`--backup-keep\`), as Markdown or JSON (\`--backup-format\`). Each lands in a directory named \`vantry-backup-\` and the time in UTC. A backup still being written ends in \`.partial\`; one that missed some parts ends in \`.incomplete\`, and the log says which.

## Copies are records too {#copies-are-records}

> CAUTION: A backup holds people's names and numbers, and everything said on the boards. Keep backup media locked away, and wipe old ones. A copy left on a shared computer is a copy anyone can read.

## Moving an office to another computer {#moving-an-office}

Stop the program that serves the office, so that its lock is let go. Copy the whole office directory to the new computer. On the new host, open it with **Locate an office** in the desktop app's chooser, or serve it with \`vantry-server serve --office DIR\`. For a host that serves from boot, \`vantry-server office import\` copies an office into place for the service; it never deletes anything.

## Looking at an office from the command line {#office-commands}

\`vantry-server office info\` prints an office's id, name, path, case files and size on disk, and who serves it when someone does. \`vantry-server office rename\` gives an office a new name; it refuses an office that another program holds open.
`

export const whenSomethingIsWrong = `
Most trouble is a device that cannot reach the host, or a host that is doing something else. The screens say which, in plain words. This part takes each case in turn; the [Error Messages](/manual/error-messages) list gives the exact words.

## The connection chip {#the-connection-chip}

The chip beside the presence chip on a board tells the state of this device's connection: "Connecting…", "Connected", "Synced" when everything is in step, or one of the troubles below. Rest the pointer on it for its explanation.

## Disconnected {#disconnected}

The dialog "Disconnected" reads "This device cannot reach the host. Check that it is on the host's network." The device may have joined another Wi-Fi network, gone to sleep, or the host may have stopped. Check the network, then choose **Reconnect**. What you changed meanwhile is kept and sent when the connection returns.

## This office is closed {#office-closed}

The screen "This office is closed" means the host now serves a different office: someone switched offices on the host. This screen is out of date and the host does not receive what is typed into it. Ask the operator which office is open, then choose **Load again**.

## Open in another Vantry {#open-elsewhere}

The desktop app may find that the office it was asked to open is already served by another program on the same computer, such as \`vantry-server\` running as a service. It says so and names the process. Choose **Open in browser** to work in that office through the program that has it, or **Open another office**. Two programs never serve one office at once; the lock on the office directory sees to that.

## A second launch {#second-launch}

Starting the desktop app again with another office, for example by opening an office directory from the file manager, asks in the first window: "Open a different office?". Opening it closes the office that is open, and every device using it loses its connection. **Stay here** keeps things as they are.

## Cannot open board {#cannot-open-board}

"Cannot open board" means the host cannot open this board's database. Usually another copy of Vantry on the host has the office open as well, from a copy of the directory or an old process. Close every other copy there. The device keeps trying and opens the board when it can.

## Not saving to disk {#not-saving-to-disk}

"Not saving to disk" means the host cannot write to its disk and keeps every edit in memory. If the host stops before it can write again, it loses those edits. Free space on the host at once: empty the trash, move large files away. Then take a backup. The host wants its files plus 2 GiB free before it accepts large uploads.

## A board that looks wrong {#board-looks-wrong}

If a board shows records where nobody put them, reload the page: the device reads the board again from the host. If it still looks wrong, the change came from another device; **Undo** on that device takes back its own changes.
`

export const aHostWithNoScreen = `
A group that meets in the same place every week can leave a small computer in a cupboard to serve the office all the time, with no one logged in. \`vantry-server\` does this. This part explains how to run it and how to make it start with the computer.

## Serving from a terminal {#serving-from-a-terminal}

\`vantry-server serve --office DIR\` serves the office in DIR until it is stopped with Ctrl-C. Add \`--create\` to make an office in an empty directory. Without \`--office\` it serves the office the desktop app opened last on this account, or the app's own data directory. Once listening it prints the addresses that devices open.

The HTTP port is 3883 and the board port 8080; \`--http-port\` and \`--ws-port\` change them. A port that is taken stops the server with a message naming it. \`--no-mdns\` keeps the host from announcing itself on the network.

## Running as a service on a Mac {#service-on-a-mac}

\`sudo vantry-server service install\` makes the server a service that starts at boot and serves one office under an ordinary account. It picks the account that ran sudo and the office that account's desktop app opened last, shows what it will do and asks before doing it. It then starts the service, waits for it to answer, and prints where devices on the network reach it. \`--dry-run\` only prints what it would write.

After installing, read the advice it prints: turn on disk encryption, allow the server through the firewall, and keep the computer from sleeping.

## Controlling the service {#controlling-the-service}

| command | what it does |
| \`vantry-server service status\` | whether the service is installed, running and answering |
| \`sudo vantry-server service start\` | starts it |
| \`sudo vantry-server service stop\` | stops it; the office is closed |
| \`sudo vantry-server service restart\` | stops and starts it |
| \`sudo vantry-server service uninstall\` | stops it and removes it; the office stays where it is |

## Logs {#logs}

The service writes its log to the account's \`Library/Logs/it.vtry.desktop\`, in files that are renamed aside before they pass 5,000,000 bytes. \`VANTRY_LOG\` sets how much is logged: error, warn, info (the default), debug or trace.

## Updates {#updates}

With \`--restart-on-update\`, the server checks every minute whether its program file changed, and after an update stops in order and exits so that the service starts the new version.

## Stopping in order {#stopping-in-order}

On Ctrl-C or when the service is stopped, the server stops announcing itself, closes the connections, writes every open board to disk, and only then lets go of the office with the line "Stopped. The office is closed." Do not pull the power while a host is stopping.
`
