// The changes a view made to its own list (a cancel, a toggle, a delete), kept while a list asked
// before them is on its way: that list does not hold them yet, so each one is made again on it as
// it arrives, and what the user did stays done. A change made before a list was asked is in that
// list already (the bridge asks anew after a change) and is not made again.
export class OwnChanges<T> {
  private made: Array<{ at: number; change: (list: T[]) => T[] }> = [];
  private count = 0;
  // The marks of the lists on their way, one for each.
  private readonly asked: number[] = [];

  // A list is asked now: the mark its answer is replayed from.
  asking(): number {
    this.asked.push(this.count);
    return this.count;
  }

  add(change: (list: T[]) => T[]): void {
    // None is kept when no list is on its way: the next one is asked after it.
    if (this.asked.length > 0) this.made.push({ at: ++this.count, change });
  }

  // The list asked at `mark` with the changes made since.
  replay(list: T[], mark: number): T[] {
    for (const m of this.made) if (m.at > mark) list = m.change(list);
    return list;
  }

  // The list asked at `mark` has come, or failed: the changes no other list on its way needs go.
  settled(mark: number): void {
    const at = this.asked.indexOf(mark);
    if (at >= 0) this.asked.splice(at, 1);
    const oldest = this.asked.length === 0 ? Infinity : Math.min(...this.asked);
    this.made = this.made.filter((m) => m.at > oldest);
  }
}
