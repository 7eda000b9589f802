// Named events for the page: handlers subscribed by name, called in subscription order with
// {payload}, one failing handler never keeping the event from the others.

export class EventHub {
    constructor(label) {
        this.label = label;
        this.handlers = new Map();
    }

    // Resolves with a function that ends this subscription (subscribing one function twice gives
    // two independent subscriptions).
    listen(event, handler) {
        let set = this.handlers.get(event);
        if (!set) this.handlers.set(event, (set = new Set()));
        const entry = (e) => handler(e);
        set.add(entry);
        return Promise.resolve(() => {
            set.delete(entry);
        });
    }

    emit(event, payload) {
        const set = this.handlers.get(event);
        if (!set) return;
        for (const handler of [...set]) {
            try {
                handler({ payload });
            } catch (e) {
                console.error(`${this.label}: a handler of "${event}" failed:`, e);
            }
        }
    }
}
