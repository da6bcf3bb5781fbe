// Parts 1 to 5 of the field manual.

export const theCabinet = `
The [[cabinet]] is the office's front room. Every [[case file]] of the office stands in it as a drawer, the archived ones in a plan chest of their own. The wall holds a clock, the card index that leads to the [[index]] of people, a calendar of the coming events, and this manual on its hook. Choose **Cabinet** in the room navigation of any page to return here.

## Case files and drawers {#case-files-and-drawers}

A case file is one campaign, one building, one working group: whatever the group wants to keep on one board. Its drawer shows its name on the label card and its colour on the front. Drawers also wear the signs of use, so that a busy case file looks different from a forgotten one at a glance: dust gathers on a drawer nobody has opened for weeks, a note with the date of the next event is stuck to the drawer that has one coming, and a drawer with a pin map shows it.

The working drawers fill banks of eight, newest first. The room is arranged in the office's cabinet pattern: a card catalog, a steel cabinet or an archive shelf. The pattern and the colour of the walls are chosen per office in the office chooser of the desktop app.

## Making a case file {#making-a-case-file}

1. Type the name in **Name a new case file** at the top left of the cabinet.
2. Pick one of the four colours beside the field if you like.
3. Press [ENTER] or choose **New case file**.

The host makes the case file and its empty board, and the board opens at once. A new board carries the case file's own card, which names it.

## Opening a case file {#opening-a-case-file}

Click the drawer's pull, "Open" and the name of the case file. The board opens in the same window. Several people can open the same case file at once; they all work on the same board.

## Recolouring {#recolouring}

Rest the pointer on a drawer to show its controls; on a touch screen, hold the drawer for half a second. The colour tab offers the four colours. The change is sent to the host and reaches everyone's cabinet.

## Archiving and unarchiving {#archiving}

A case file that is finished but worth keeping goes to the archive: choose **Archive** among the drawer's controls. It moves to the plan chest, where its board can no longer be opened, and it stops taking space among the working drawers. The seal **Unarchive** on the plan chest returns it to the cabinet, with its board as it was.

## Deleting {#deleting}

**Delete** asks first, in the dialog "Delete this case file". The host then deletes the board, its records and its pictures and documents from its disk.

> CAUTION: Deleting cannot be undone, and the records are gone from every device. To keep a case file out of the way, archive its drawer instead. Take a backup before deleting anything that might be wanted again.

## Refresh and the status line {#refresh}

The status line at the top says "Ready" when the cabinet has the host's list, or names the action that failed and why. **Refresh** reads the list again; it is seldom needed, since a new case file made on another device appears after a refresh or the next visit.

## The backup chip {#the-backup-chip}

The chip at the top right tells how long ago this office was last backed up, or "No backup yet". A dot on it means a backup is due by the reminder that was set. See [Custody of Records](/manual/custody-of-records).
`

export const theBoard = `
A [[board]] is the cork surface of one case file: endless in every direction, with the records pinned to it. This part tells how to move about the board and how to pick records up. The records themselves are in [Records](/manual/records).

## Moving about {#moving-about}

- Drag the empty cork to pan the board. On a touch screen, a quick flick coasts on for a moment.
- The mouse wheel and two fingers on a trackpad pan as well.
- Hold Control (Command on a Mac) and turn the wheel, or pinch on a trackpad or a touch screen, to zoom about the pointer.
- Right-click the empty cork, or hold a finger on it for half a second, for a menu of records to pin at that spot.

The [[camera]] is the part of the board you see. Nobody else's view moves when you move yours, unless they are following you (see [Working Together](/manual/working-together)).

## Frame all {#frame-all}

**Frame all** in the toolbar moves the view so that every record on the board is in sight. Use it when you are lost on a large board, or after someone has put records far away.

## The toolbar {#the-toolbar}

The toolbar runs down the left side. From the top: the room navigation, one button for each kind of record that can be added, **Show search**, **Frame all**, and **Undo** and **Redo**. While you place a record or draw a thread, **Cancel (Esc)** appears; when records are selected, **Delete selected** appears.

The status line under the toolbar always says what the board expects next: "Ready", a count of selected records, or an instruction such as "Click the cork to place the text note". Its tip says a little more.

!fig toolbar | The toolbar and its status line.
    +-------------------+
    | Cabinet  Index  Manual
    | [note][label][list][poll][sign-up][event]
    | [image][video][map][document][link][contact]
    | [Show search]  [Frame all]
    | [Undo]  [Redo]
    | Ready
    +-------------------+

## Selecting {#selecting}

Click a record to select it. To select several, hold Shift and drag a frame across the empty cork: every record the frame touches is selected. A click on the empty cork clears the selection. The selection is shown to the others in your colour, so that two people do not rearrange the same records at once without knowing it.

## Moving and resizing {#moving-and-resizing}

Drag a record to move it, together with every other selected record. Records snap to a grid, so that rows stay straight. A selected record shows a handle at its lower right corner; drag it to resize. Pictures, videos and pin maps keep their proportions; documents, link cards and contact cards keep their size. The case file's own card stays where it is.

## Deleting and undoing {#deleting-and-undoing}

[DELETE] or [BACKSPACE], or **Delete selected**, takes the selected records off the board, with the threads tied to them. **Undo** brings them back, threads and all; **Redo** takes them off again.

> NOTE: Undo steps back through your own changes on this board only. It never undoes what someone else did, and it does not undo typing inside a note, which the note's own editor handles.

## The chips {#the-chips}

At the top right of a board: who is here, the state of the connection to the host, the backup chip, **Full screen**, your name, and **Connect**. The connection chip says "Synced" while the board and the host agree; see [When Something Is Wrong](/manual/when-something-is-wrong) for the others.
`

export const records = `
Each card on a board is a [[record]]. This part describes the kinds of record, what each is for, and what can be done with it. Every kind is added the same way: choose its button in the toolbar, then click the cork where it goes. [ESC] cancels.

## Text notes {#text-notes}

A text note holds running text: minutes, a leaflet draft, a list of demands. Click into it and type. Several people can type in the same note at once; each one's caret is shown in their colour with their name. Bold, italics and lists are kept.

## Labels {#labels}

A label is a strip of large type for a heading over a part of the board: "WEEK 1", "DEMANDS", "DONE". Double-click it (double-tap on a touch screen) to change the words; [ENTER] keeps the change and [ESC] drops it.

## To-do lists {#to-do-lists}

A to-do list holds tasks with a tick box each. Whoever ticks a task is recorded by name, so that the room knows who did it; the foot of the list counts how many are done. Add a task at the foot of the list; take one off with its own button.

## Polls {#polls}

A poll asks one question with several answers, and takes one answer from each person, or several when it is set to allow them. A vote can be changed or withdrawn at any time. Once the first vote is in, the answers and the kind of poll no longer change, so that nobody's vote ends up under an answer they did not choose.

## Sign-up sheets {#sign-up-sheets}

A sign-up sheet has slots, such as the shifts of a phone bank or the dishes of a potluck. A person puts their name in a free slot; the sheet offers the name they gave the board.

## Events {#events}

An event is a notice of a gathering, workshop, meeting or deadline on a date, perhaps at a time, perhaps repeating. Events have a part of their own: [Dates and Events](/manual/dates-and-events).

## Pictures, videos and documents {#pictures-videos-documents}

Drop image, video or document files onto the board from the file manager, paste them, or choose the kind's button and pick a file. The file is sent to the host and stored in the office with the case file, so that everyone sees it. A picture shows a small copy on the board and the full picture when opened. A document card shows the file's name and kind, and opens or downloads it.

> NOTE: The host refuses files that are too large for it and files that would fill its disk; the message says which. See [Error Messages](/manual/error-messages).

## Pin maps {#pin-maps}

A pin map is a picture of a map or a floor plan, large and flat, always lying beneath the other records. Drop pins on it to mark doors knocked, buildings organized or the route of a march, and tie threads to the pins. See [Threads and Pins](/manual/threads-and-pins).

## Link cards {#link-cards}

**Link another board** puts up a card that leads to another case file of the office. Double-click it to go to that board. Link cards appear by themselves when records are moved to a new case file (see [Finding Things](/manual/finding-things)).

## Contact cards {#contact-cards}

**Place a contact card** puts a person from the office's [[index]] on the board: pick a card from the index, then click the cork. The contact card shows the person's name and role as the index holds them; double-click it to open the person's card in the index.
`

export const threadsAndPins = `
A [[thread]] ties two records together: a task to the meeting where it is reported, a person to the building they organize, a leaflet to the event it advertises. Threads are drawn between [[pin|pins]], and the board keeps them as records of their own.

## Pins {#pins}

Most cards carry two pins at their top corners; some carry one, at the centre or the right. A pin map has no fixed pins: its pins are the ones you drop on the map.

## Drawing a thread {#drawing-a-thread}

1. Press a pin and move the pointer away. The thread follows the pointer.
2. Release it on a pin of another record, or anywhere on another record: the thread takes that record's nearer top pin.
3. Release it on empty cork instead, and the board offers to pin a new record there, already tied to the thread.

[ESC] or **Cancel (Esc)** drops a thread being drawn, and so does the key C.

## Thread styles {#thread-styles}

A thread has a style: a colour of yarn, or a dashed line. New threads take the style chosen last on this page, red at first. Select a thread by clicking it, then choose another style to change it. Groups use styles for meaning: red for urgent, a colour per working group, dashes for a tie still to be confirmed. Write the group's key on a label at the side of the board.

## Taking threads off {#taking-threads-off}

Select a thread and press [DELETE]. A record that is deleted takes its threads with it; **Undo** brings back both.

## Threads and moving records {#threads-and-moving}

When records move to a new case file, threads between two moved records move with them. A thread from a moved record to one that stays is tied, on the old board, to the link card that replaces the moved records, and on the new board to its back link, so that nothing loses its ties.
`

export const workingTogether = `
A board is shared: everyone who has it open sees the same records and every change as it is made. This part explains how the board shows who is doing what, and how others join.

## Names and colours {#names-and-colours}

Each device has a name and a colour for this office. The name chip at the top right changes the name; the colour is chosen at random the first time and kept. Others see your pointer with your name beside it, the records you have selected outlined in your colour, and your caret in a note you are typing in.

> NOTE: The name belongs to the device and the browser, not to a login. Anyone can type any name. Vantry trusts the room, not the network: keep the host on a network the group controls.

## Who is here {#who-is-here}

The presence chip, at the top right while anyone else is on the board, shows their colours and counts them. Open it for the list "On this board" with their names.

## Following {#following}

Choose a name in the presence chip's list to follow that person: your view moves with theirs, as if looking over their shoulder, and a frame of thread around the board says whom you follow. **Stop following**, [ESC], or any pan or zoom of your own ends it, and so does the leader leaving the board. Following suits a meeting where one person leads the room through a board on the wall screen.

## Joining from another device {#joining}

Choose **Connect**. The dialog "Connect another device" shows the address to open, as text and as a QR code. Anyone on this network can join by opening it in a browser; the host answers only devices on this network.

## When two people change the same thing {#same-thing}

Vantry merges changes instead of refusing them. Two people typing in one note both keep their words. Two people dragging the same record end with it where the last drag left it. A record one person deletes while another edits it is gone for both; **Undo** on the deleting device brings it back.

## Working while the host is away {#host-away}

A device that loses the host keeps what it shows, and says so in its connection chip. Changes made meanwhile are kept on the device and merge with the host's copy when the connection returns. Do not close the tab until the chip says "Synced" again.
`
